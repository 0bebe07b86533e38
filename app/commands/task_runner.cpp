#include "app/commands/task_runner.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace mirevo {
namespace {

template <class Context>
class PostingRunner final : public TaskRunner {
public:
    explicit PostingRunner(Context& context) : context_(context) {}
    void spawn(std::move_only_function<void()> task) override {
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

}  // namespace mirevo
