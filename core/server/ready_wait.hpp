#pragma once
// Waiting for one of the server's small channels (ControlReceiver, OneShotReceiver,
// BroadcastReceiver: anything with on_ready and cancel_wait) from a coroutine, without a
// reference cycle. The channel keeps only a weak reference to a timer, and its wake cuts
// that timer's wait short; so a task whose io_context is destroyed while it waits is
// destroyed with it, instead of being kept alive by the waiter stored in the channel it
// owns.
//
// Threads: the wait must run on a strand (every connection task does): the wake comes
// from the sender's thread and is posted to the timer's executor.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace mirevo {

class ReadyWaker : public std::enable_shared_from_this<ReadyWaker> {
public:
    explicit ReadyWaker(const asio::any_io_executor& executor) : timer_(executor) {}

    asio::steady_timer& timer() noexcept { return timer_; }

    // For source.on_ready: marks the waker and cancels the timer's wait on its executor.
    [[nodiscard]] std::function<void()> wake() {
        return [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->woken_.store(true);
                asio::post(self->timer_.get_executor(), [self] { self->timer_.cancel(); });
            }
        };
    }

    // Whether a wake came since the last take_woken().
    [[nodiscard]] bool take_woken() noexcept { return woken_.exchange(false); }

private:
    asio::steady_timer timer_;
    std::atomic<bool> woken_{false};
};

enum class ReadyWaitEnd : std::uint8_t {
    Woken,      // the source has something to take (look at it now)
    Deadline,   // the deadline passed first
    Cancelled,  // the wait itself was cancelled (the losing side of a race)
};

// Waits until `source` has something to take or `deadline` passes; takes nothing from it.
template <class Source>
asio::awaitable<ReadyWaitEnd> wait_until_ready(Source& source, std::chrono::steady_clock::time_point deadline) {
    auto waker = std::make_shared<ReadyWaker>(co_await asio::this_coro::executor);
    waker->timer().expires_at(deadline);
    source.on_ready(waker->wake());
    if (waker->take_woken()) {
        source.cancel_wait();
        co_return ReadyWaitEnd::Woken;
    }
    auto [ec] = co_await waker->timer().async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    source.cancel_wait();
    if (waker->take_woken()) co_return ReadyWaitEnd::Woken;
    co_return ec ? ReadyWaitEnd::Cancelled : ReadyWaitEnd::Deadline;
}

}  // namespace mirevo
