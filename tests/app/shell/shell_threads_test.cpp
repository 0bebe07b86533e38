// The shell's runtime and blocking-pool threads are named and each has an alternate signal
// stack of its own, so that a stack overflow in a job still reaches the fatal-signal handler.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <future>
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
};

ThreadSeen seen_here() {
    ThreadSeen seen;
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

TEST(ShellThreads, RuntimeAndBlockingThreadsHaveNamesAndAlternateStacks) {
    Shell shell;
    const struct {
        const char* name;
        ThreadSeen seen;
    } cases[] = {
        {"mv-runtime", seen_on(shell.runtime())},
        {"mv-blocking", seen_on(shell.blocking_pool())},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.seen.name, c.name);
        EXPECT_EQ(c.seen.stack.ss_flags & SS_DISABLE, 0) << c.name;
        EXPECT_EQ(c.seen.stack.ss_size, platform::alternate_signal_stack_bytes) << c.name;  // ours
    }
}

}  // namespace
}  // namespace mirevo
