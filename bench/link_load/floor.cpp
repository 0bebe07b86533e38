/*
 * Runs a minimal TLS server on loopback as a yardstick for the link. Each accepted connection gets
 * a strand and a coroutine, which either echoes what it reads or plays one canned exchange. With a
 * timeline, reports are also stamped and passed through an input channel to a drainer thread, as
 * far as the echo goes along.
 */
#include "bench/link_load/floor.hpp"

#include <array>
#include <span>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "core/frame/frame.hpp"
#include "core/frame/frame_io.hpp"
#include "core/server/session_table.hpp"

namespace mirevo::link_load {
namespace {

// The floor's io threads' body, under a name of its own that a profiler can select.
[[gnu::noinline]] void run_floor_io(asio::io_context& io) {
    pthread_setname_np(pthread_self(), "floor-io");
    io.run();
}

}  // namespace

// Port 0 lets the system choose a free port, so several servers can run side by side.
BareTlsServer::BareTlsServer(asio::ssl::context& tls, int threads, Timeline* timeline, const CannedExchange* exchange)
    : tls_(tls), timeline_(timeline), exchange_(exchange), io_(threads),
      acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The channel and its drainer exist only when times are wanted; serve checks the same pointer
    // before it uses handoff_.
    if (timeline_ != nullptr) {
        auto channel = make_input_channel();
        handoff_ = std::move(channel.sender);
        drainer_ = std::jthread([this, receiver = std::move(channel.receiver)](std::stop_token stop) mutable {
            drain_stamps(receiver, stop, [this](Stamp stamp, std::int64_t at) { timeline_->arrived(stamp, at); });
        });
    }
    // Queued before the threads start: run() returns at once on a context without work.
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
    for (int i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { run_floor_io(io_); });
    }
}

BareTlsServer::~BareTlsServer() {
    // The io threads end first because they feed the channel; only then is the drainer stopped.
    // Connections still open are cut off, not closed in order.
    io_.stop();
    for (auto& thread : threads_) thread.join();
    if (drainer_.joinable()) {
        drainer_.request_stop();
        drainer_.join();
    }
}

asio::awaitable<void> BareTlsServer::accept_loop() {
    for (;;) {
        // A strand per connection keeps its handlers from running at the same time on two io
        // threads.
        auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), no_throw);
        if (ec) co_return;
        std::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve(asio::ssl::stream<asio::ip::tcp::socket>(std::move(socket), tls_)),
                       asio::detached);
    }
}

asio::awaitable<void> BareTlsServer::serve(asio::ssl::stream<asio::ip::tcp::socket> stream) {
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, no_throw);
    if (handshake_error) co_return;
    if (exchange_ != nullptr) {
        co_await answer_exchange(stream);
        co_return;
    }
    std::array<std::uint8_t, 4096> buffer{};
    FrameReadState frames;
    const auto gate = new_session_input(++connections_);
    for (;;) {
        auto [read_error, n] = co_await stream.async_read_some(asio::buffer(buffer), no_throw);
        if (read_error) break;
        // Taken once per read, so all frames that came in together carry the same time.
        const std::int64_t at = now_ns();
        std::span<const std::uint8_t> bytes(buffer.data(), n);
        while (!bytes.empty()) {
            std::optional<Frame> frame;
            // feed tells how many bytes it used and sets `frame` when one is complete, so a read
            // may hold several frames or just a piece of one, with the rest kept in `frames`.
            bytes = bytes.subspan(frames.feed(bytes, frame));
            if (!frame || timeline_ == nullptr || frame->kind != report_frame_kind) continue;
            // Has to come before the next line, which moves the payload away.
            if (auto stamp = read_stamp(frame->payload)) timeline_->read_at(*stamp, at);
            InputMessage message{InputMessage::Report{std::move(frame->payload), gate}};
            (void)handoff_.try_send(std::move(message), session_input_limit);
        }
        // Echoes the raw bytes just read, whatever frames they held, even an incomplete one.
        auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(buffer.data(), n), no_throw);
        (void)written;
        if (write_error) break;
    }
    auto [shutdown_error] = co_await stream.async_shutdown(no_throw);
    (void)shutdown_error;
}

asio::awaitable<void> BareTlsServer::answer_exchange(asio::ssl::stream<asio::ip::tcp::socket>& stream) {
    FrameReadState frames;
    // Each reply waits for a frame from the client: its first is answered by the hello, its second
    // by the status. The caller has checked that exchange_ is set.
    for (const std::vector<std::uint8_t>* reply : {&exchange_->host_hello, &exchange_->host_status}) {
        if (!co_await read_frame(stream, frames)) co_return;
        auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(*reply), no_throw);
        (void)written;
        if (write_error) co_return;
    }
    // A third frame is awaited before the shutdown, so the client has the last word.
    if (!co_await read_frame(stream, frames)) co_return;
    auto [shutdown_error] = co_await stream.async_shutdown(no_throw);
    (void)shutdown_error;
}

}  // namespace mirevo::link_load
