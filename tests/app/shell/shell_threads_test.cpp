// The shell's runtime, handshake, link and blocking-pool threads are named and each has an
// alternate signal stack of its own, so that a stack overflow in a job still reaches the
// fatal-signal handler. Phones' connections run on the link thread alone; handshakes run
// only on spare CPU time.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <future>
#include <set>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "app/shell/shell.hpp"
#include "platform/named_thread.hpp"

namespace mirevo {
namespace {

struct ThreadSeen {
    std::string name;
    stack_t stack{};
    std::thread::id id;
    int policy = -1;
};

ThreadSeen seen_here() {
    ThreadSeen seen;
    seen.id = std::this_thread::get_id();
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    seen.name = name;
    ::sigaltstack(nullptr, &seen.stack);
    seen.policy = ::sched_getscheduler(0);
    return seen;
}

template <typename Executor>
ThreadSeen seen_on(Executor&& executor) {
    std::promise<ThreadSeen> seen;
    asio::post(executor, [&] { seen.set_value(seen_here()); });
    return seen.get_future().get();
}

// Only the handshakes, which strangers can start, give way to every other thread: the link
// thread and the rest keep the usual share.
TEST(ShellThreads, EveryThreadHasItsNameAndAlternateStackAndOnlyHandshakesRunOnSpareTime) {
    Shell shell;
    const struct {
        const char* name;
        ThreadSeen seen;
        int policy;
    } cases[] = {
        {"mv-runtime", seen_on(shell.runtime()), SCHED_OTHER},
        {"mv-handshake", seen_on(shell.handshakes()), SCHED_IDLE},
        {"mv-link", seen_on(shell.link()), SCHED_OTHER},
        {"mv-blocking", seen_on(shell.blocking_pool()), SCHED_OTHER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.seen.name, c.name);
        EXPECT_EQ(c.seen.stack.ss_flags & SS_DISABLE, 0) << c.name;
        EXPECT_EQ(c.seen.stack.ss_size, platform::alternate_signal_stack_bytes) << c.name;  // ours
        EXPECT_EQ(c.seen.policy, c.policy) << c.name;
    }
}

// Phones' connections run on the link thread: every handler of the link's io_context runs on
// that one thread, which is none of the runtime's, whose work (commands, the relay) therefore
// never holds up a phone's input.
TEST(ShellThreads, ConnectionsRunOnTheOneLinkThread) {
    Shell shell;
    std::set<std::thread::id> runtime_threads, link_threads;
    for (int i = 0; i < 20; ++i) {
        runtime_threads.insert(seen_on(shell.runtime()).id);
        link_threads.insert(seen_on(shell.link()).id);
    }
    ASSERT_EQ(link_threads.size(), 1u);
    EXPECT_FALSE(runtime_threads.contains(*link_threads.begin()));
}

}  // namespace
}  // namespace mirevo
