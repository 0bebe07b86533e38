/*
 * Ends a phone connection in two separate ways: close_tls says goodbye within a time limit and
 * leaves the socket open, while drop_connection releases the socket immediately.
 */
#include "core/server/tls_stream.hpp"

#include <system_error>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/frame/stream_deadline.hpp"

namespace mirevo {

asio::awaitable<void> close_tls(TlsStream& stream, std::chrono::milliseconds limit) {
    // The shutdown waits for the phone's own close notification; the deadline bounds that.
    StreamDeadline<> deadline(co_await asio::this_coro::executor, std::chrono::steady_clock::now() + limit);
    {
        const StreamDeadline<>::InFlight in_flight(deadline);
        auto [shutdown_error] =
            co_await stream.async_shutdown(deadline.bind(asio::experimental::as_tuple(asio::use_awaitable)));
        (void)shutdown_error;
    }
    // Runs whether the TLS shutdown succeeded, failed or ran out of time, so the phone still sees
    // the end of the stream; reading stays possible because just the sending half is closed.
    std::error_code ignored;
    stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void drop_connection(TlsStream& stream) noexcept {
    std::error_code ignored;
    stream.lowest_layer().close(ignored);
}

}  // namespace mirevo
