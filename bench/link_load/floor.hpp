#pragma once

// The floor: a bare TLS server on the same certificate and library settings, on loopback.
// Each connection completes TLS, then echoes every byte it reads, and answers the peer's
// close notification. With a timeline, each report frame it reads is stamped there
// (read_at) and handed, as the link hands its reports, to a thread blocked on an input
// channel of its own, which stamps its arrival: the floor of a link whose reports end on
// another thread.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include "bench/link_load/common.hpp"
#include "bench/link_load/timeline.hpp"
#include "core/input/input_channel.hpp"

namespace mirevo::link_load {

// The link's own exchange, answered from canned replies: what a server costs that does the
// link's round trips and nothing else (no JSON read, no proof checked, no registry, no
// session): hello -> host hello, MAC -> host status, the phone's close frame -> the close
// notification.
struct CannedExchange {
    std::vector<std::uint8_t> host_hello;   // whole frames
    std::vector<std::uint8_t> host_status;
};

class BareTlsServer {
public:
    BareTlsServer(asio::ssl::context& tls, int threads, Timeline* timeline, const CannedExchange* exchange = nullptr);
    ~BareTlsServer();

    // The thread that takes the handed-off reports (none without a timeline).
    [[nodiscard]] std::optional<pthread_t> drainer_handle() {
        if (!drainer_.joinable()) return std::nullopt;
        return drainer_.native_handle();
    }

    [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    [[nodiscard]] std::vector<pthread_t> handles() { return handles_of(threads_); }

private:
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(asio::ssl::stream<asio::ip::tcp::socket> stream);
    // Reads one frame after another; each of the first two is answered with its canned
    // reply, the third (the phone's close) ends the connection in order.
    asio::awaitable<void> answer_exchange(asio::ssl::stream<asio::ip::tcp::socket>& stream);

    asio::ssl::context& tls_;
    Timeline* timeline_;
    const CannedExchange* exchange_;
    InputSender handoff_;
    std::jthread drainer_;
    std::atomic<std::uint64_t> connections_{0};
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

}  // namespace mirevo::link_load
