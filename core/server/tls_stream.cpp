#include "core/server/tls_stream.hpp"

#include <system_error>
#include <utility>

#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace mirevo {

asio::awaitable<void> close_tls(TlsStream& stream, std::chrono::milliseconds limit) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    // The shutdown waits for the phone's own close notification; the timer bounds that.
    auto [order, shutdown_error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            [&](auto token) { return stream.async_shutdown(std::move(token)); },
            [&](auto token) { return timer.async_wait(std::move(token)); })
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)shutdown_error;
    (void)timer_error;
    std::error_code ignored;
    stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void drop_connection(TlsStream& stream) noexcept {
    std::error_code ignored;
    stream.lowest_layer().close(ignored);
}

}  // namespace mirevo
