#pragma once
// Where the dispatcher starts its "task" commands: the asynchronous runtime in the program,
// a queue that a test runs by hand. A task that needs long work (downloads, installers,
// Bluetooth, reports) puts it on the blocking pool itself.
#include <functional>
#include <memory>

namespace asio {
class io_context;
class thread_pool;
}  // namespace asio

namespace mirevo {

class TaskRunner {
public:
    virtual ~TaskRunner() = default;
    // Starts the task and returns at once; it runs on one of the runner's threads.
    virtual void spawn(std::move_only_function<void()> task) = 0;
};

// Posts to an io_context (the runtime) or a thread_pool (the blocking pool), which must
// outlive the runner. A task posted after the context stopped is dropped unrun.
[[nodiscard]] std::shared_ptr<TaskRunner> io_context_runner(asio::io_context& context);
[[nodiscard]] std::shared_ptr<TaskRunner> thread_pool_runner(asio::thread_pool& pool);
// Posts to a strand of the pool: one task at a time, in the order spawned.
[[nodiscard]] std::shared_ptr<TaskRunner> serial_thread_pool_runner(asio::thread_pool& pool);

}  // namespace mirevo
