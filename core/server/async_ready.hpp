#pragma once
// Waiting for one of the server's small channels from Asio code. A source is anything
// with on_ready(std::function<void()>) and cancel_wait() (BroadcastReceiver, ControlReceiver,
// OneShotReceiver): async_wait_ready completes with no error once the source has
// something to take, or with asio::error::operation_aborted when the operation is
// cancelled (for example by the losing side of `a || b`). The source must outlive the
// wait. The completion runs on the handler's executor, never inside the sender's call.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace mirevo {

namespace detail {

template <class Handler, class WorkExecutor>
struct ReadyWait {
    ReadyWait(Handler h, WorkExecutor ex) : handler(std::move(h)), work(std::move(ex)) {}

    // Exactly one of the wake and the cancellation wins the claim and completes.
    bool claim() noexcept { return !done.exchange(true); }

    // Runs the handler on its own executor. The cancellation slot is left as it is: its
    // handler only touches this object (kept alive by its capture) once the claim is gone.
    static void complete(const std::shared_ptr<ReadyWait>& self, std::error_code ec) {
        // The work guard moves into the posted call, so that a wait left behind in a
        // source or a slot no longer keeps the executor busy.
        WorkExecutor work = std::move(*self->work);
        self->work.reset();
        asio::post(work, [self, ec, work]() mutable {
            Handler h = std::move(*self->handler);
            self->handler.reset();
            std::move(h)(ec);
        });
    }

    std::atomic<bool> done{false};
    std::optional<Handler> handler;
    std::optional<WorkExecutor> work;  // keeps the handler's executor from running out of work meanwhile
};

}  // namespace detail

template <class Source, class CompletionToken>
auto async_wait_ready(Source& source, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [&source](auto handler) {
            using Handler = decltype(handler);
            auto executor = asio::get_associated_executor(handler);
            auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
            auto slot = asio::get_associated_cancellation_slot(handler);
            using Op = detail::ReadyWait<Handler, decltype(work)>;
            auto op = std::make_shared<Op>(std::move(handler), std::move(work));
            // The slot is set up before the source can wake us, so that it is never touched
            // from two threads at once.
            if (slot.is_connected()) {
                slot.assign([op, &source](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none || !op->claim()) return;
                    // Still waiting, so the source is still alive.
                    source.cancel_wait();
                    Op::complete(op, asio::error::operation_aborted);
                });
            }
            source.on_ready([op] {
                if (op->claim()) Op::complete(op, std::error_code{});
            });
        },
        token);
}

}  // namespace mirevo
