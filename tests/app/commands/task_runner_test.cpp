// The runners over Asio: a task (move-only, as the dispatcher's are) runs on the context's
// own threads, not inside spawn.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "app/commands/task_runner.hpp"

namespace mirevo::test {
namespace {

TEST(TaskRunner, IoContextRunsTheTaskWhenTheContextRuns) {
    asio::io_context context;
    const auto runner = io_context_runner(context);
    auto owned = std::make_unique<int>(7);
    int seen = 0;
    runner->spawn([owned = std::move(owned), &seen] { seen = *owned; });
    EXPECT_EQ(seen, 0);
    context.run();
    EXPECT_EQ(seen, 7);
}

TEST(TaskRunner, ThreadPoolRunsTheTaskOnItsOwnThread) {
    asio::thread_pool pool(1);
    const auto runner = thread_pool_runner(pool);
    std::thread::id ran_on;
    runner->spawn([&ran_on] { ran_on = std::this_thread::get_id(); });
    pool.join();
    EXPECT_NE(ran_on, std::thread::id());
    EXPECT_NE(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace mirevo::test
