// The shell's runtime, link and blocking-pool threads are named and each has an alternate
// signal stack of its own, so that a stack overflow in a job still reaches the fatal-signal
// handler. Phones' connections are handed to the link threads in turn, one thread each.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <future>
#include <set>
#include <thread>
#include <vector>
#include <string>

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
};

ThreadSeen seen_here() {
    ThreadSeen seen;
    seen.id = std::this_thread::get_id();
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    seen.name = name;
    ::sigaltstack(nullptr, &seen.stack);
    return seen;
}

template <typename Executor>
ThreadSeen seen_on(Executor&& executor) {
    std::promise<ThreadSeen> seen;
    asio::post(executor, [&] { seen.set_value(seen_here()); });
    return seen.get_future().get();
}

TEST(ShellThreads, RuntimeLinkAndBlockingThreadsHaveNamesAndAlternateStacks) {
    Shell shell;
    const struct {
        const char* name;
        ThreadSeen seen;
    } cases[] = {
        {"mv-runtime", seen_on(shell.runtime())},
        {"mv-link", seen_on(shell.next_link())},
        {"mv-blocking", seen_on(shell.blocking_pool())},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.seen.name, c.name);
        EXPECT_EQ(c.seen.stack.ss_flags & SS_DISABLE, 0) << c.name;
        EXPECT_EQ(c.seen.stack.ss_size, platform::alternate_signal_stack_bytes) << c.name;  // ours
    }
}

// Every handler of one connection runs on one thread: the link's io_context has that thread
// alone. Connections alternate between the two links, and neither link thread is one of the
// runtime's, whose work (commands, the relay) therefore never holds up a phone's input.
TEST(ShellThreads, ConnectionsGoToTheTwoLinkThreadsInTurn) {
    Shell shell;
    std::vector<asio::io_context*> handed;
    for (int i = 0; i < 4; ++i) handed.push_back(&shell.next_link());
    EXPECT_EQ(handed[0], handed[2]);
    EXPECT_EQ(handed[1], handed[3]);
    ASSERT_NE(handed[0], handed[1]);
    std::set<std::thread::id> runtime_threads;
    for (int i = 0; i < 20; ++i) runtime_threads.insert(seen_on(shell.runtime()).id);
    for (asio::io_context* link : {handed[0], handed[1]}) {
        std::set<std::thread::id> ran_on;
        for (int i = 0; i < 20; ++i) ran_on.insert(seen_on(*link).id);
        ASSERT_EQ(ran_on.size(), 1u);
        EXPECT_FALSE(runtime_threads.contains(*ran_on.begin()));
    }
    EXPECT_NE(seen_on(*handed[0]).id, seen_on(*handed[1]).id);
}

}  // namespace
}  // namespace mirevo
