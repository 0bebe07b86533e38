#pragma once
// The stream of one phone connection. Its socket is bound to the connection's strand, where
// the handshake runs, and once the phone is attached to the session's executor (the link
// thread in the program), where the session runs: one at a time touches the stream.
#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

namespace mirevo {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// Closes the connection in order: the TLS close notification, then the sending direction
// of the socket. Given up once `limit` has passed (a phone that never answers the close
// notification does not hold the connection); errors are ignored. The socket stays open:
// drop_connection releases it.
asio::awaitable<void> close_tls(TlsStream& stream, std::chrono::milliseconds limit);

// Closes the socket at once, without a close notification.
void drop_connection(TlsStream& stream) noexcept;

}  // namespace mirevo
