/*
 * Hands tasks to asio so that they run on the threads of an io_context or a thread pool. Every
 * spawn goes through asio::post, which never runs the task inside the call, so a caller may hold a
 * lock that the task takes later.
 */
#include "app/commands/task_runner.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

namespace mirevo {
namespace {

template <class Context>
class PostingRunner final : public TaskRunner {
public:
    explicit PostingRunner(Context& context) : context_(context) {}
    void spawn(std::move_only_function<void()> task) override {
        // Mutable because calling the stored std::move_only_function<void()> needs a non-const
        // object.
        asio::post(context_, [task = std::move(task)]() mutable { task(); });
    }

private:
    Context& context_;
};

}  // namespace

std::shared_ptr<TaskRunner> io_context_runner(asio::io_context& context) {
    return std::make_shared<PostingRunner<asio::io_context>>(context);
}

std::shared_ptr<TaskRunner> thread_pool_runner(asio::thread_pool& pool) {
    return std::make_shared<PostingRunner<asio::thread_pool>>(pool);
}

std::shared_ptr<TaskRunner> serial_thread_pool_runner(asio::thread_pool& pool) {
    class StrandRunner final : public TaskRunner {
    public:
        explicit StrandRunner(asio::thread_pool& pool) : strand_(asio::make_strand(pool)) {}
        void spawn(std::move_only_function<void()> task) override {
            asio::post(strand_, [task = std::move(task)]() mutable { task(); });
        }

    private:
        // One strand for the runner's whole life: the order holds among this runner's own tasks,
        // while two serial runners on one pool can still overlap.
        asio::strand<asio::thread_pool::executor_type> strand_;
    };
    return std::make_shared<StrandRunner>(pool);
}

}  // namespace mirevo
