#pragma once
// Reading and writing frames on an asynchronous byte stream (the phone link's TLS stream,
// or any Asio AsyncReadStream/AsyncWriteStream). The frame logic itself lives in
// FrameReadState (frame.hpp); these coroutines only move bytes. A connection's stream and
// its FrameReadState belong to the one task that serves it: reads and writes on one
// connection never overlap, so nothing here locks.
#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/cancellation_condition.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/frame/frame.hpp"
#include "core/frame/stream_deadline.hpp"

namespace mirevo {

namespace frame_detail {
inline constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace frame_detail

namespace frame_detail {
// Bytes that the stream can hand over at once, copied into `into`: for a TLS stream (an
// Asio SSL stream, whose handle OpenSSL's SSL_pending takes) the rest of a record that is
// decrypted already, so that the rest of a frame at hand is taken without racing a
// deadline for it. The read asks for no more than is there, so it never waits on the
// socket. Other streams have none.
template <class Stream>
std::size_t read_ready(Stream& stream, std::span<std::uint8_t> into) {
    if constexpr (requires { { SSL_pending(stream.native_handle()) } -> std::convertible_to<int>; }) {
        const int pending = SSL_pending(stream.native_handle());
        if (pending <= 0 || into.empty()) return 0;
        const std::size_t room = into.size() < static_cast<std::size_t>(pending) ? into.size()
                                                                                 : static_cast<std::size_t>(pending);
        std::error_code error;
        const std::size_t taken = stream.read_some(asio::buffer(into.data(), room), error);
        return error ? 0 : taken;
    } else {
        return 0;
    }
}
}  // namespace frame_detail

// Reads one frame, keeping its progress in `state`. May be abandoned (cancelled) at any
// wait: the bytes that arrived stay in `state` and the next call continues the same frame.
// End of stream, before the first header byte or inside a frame alike, is asio::error::eof
// (or the stream's own end error, such as a truncated TLS stream); any other stream error
// comes back unchanged. After a failure the state is left as it is: give the connection up.
template <class Stream>
[[nodiscard]] asio::awaitable<std::expected<Frame, std::error_code>> read_frame(
    Stream& stream, FrameReadState& state) {
    for (;;) {
        const auto into = state.next_buffer();
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(into.data(), into.size()),
                                                       frame_detail::as_result);
        if (auto frame = state.commit(n)) co_return std::move(*frame);
        if (ec) co_return std::unexpected(ec);
        if (n == 0) co_return std::unexpected(std::error_code(asio::error::eof));
    }
}

namespace frame_detail {
// One read of a deadline that has passed already: only bytes that come without waiting
// count. The read races a timer that expires at once, as a read that finds its bytes there
// completes before the timer does.
template <class Timer, class Stream>
asio::awaitable<std::tuple<std::error_code, std::size_t>> read_past_deadline(Stream& stream,
                                                                              std::span<std::uint8_t> into,
                                                                              typename Timer::time_point at) {
    Timer timer(co_await asio::this_coro::executor, at);
    auto [order, read_ec, n, wait_ec] =
        co_await asio::experimental::make_parallel_group(
            [&](auto token) {
                return stream.async_read_some(asio::buffer(into.data(), into.size()), std::move(token));
            },
            [&](auto token) { return timer.async_wait(std::move(token)); })
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)wait_ec;
    co_return std::tuple<std::error_code, std::size_t>{read_ec, n};
}

// One read bounded by `deadline`. A cancellation of the calling coroutine is passed on to
// the read through the deadline's slot, which the read is bound to instead.
template <class Timer, class Stream>
asio::awaitable<std::tuple<std::error_code, std::size_t>> read_before_deadline(Stream& stream,
                                                                                std::span<std::uint8_t> into,
                                                                                StreamDeadline<Timer>& deadline) {
    asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot outer_slot = outer.slot();
    if (outer_slot.is_connected()) {
        outer_slot.assign([&deadline](asio::cancellation_type type) { deadline.cancel_in_flight(type); });
    }
    const typename StreamDeadline<Timer>::InFlight in_flight(deadline);
    auto result = co_await stream.async_read_some(asio::buffer(into.data(), into.size()),
                                                  deadline.bind(as_result));
    if (outer_slot.is_connected()) outer_slot.clear();
    co_return result;
}
}  // namespace frame_detail

// Reads one frame with a fresh state, bounded by `deadline`, so that several reads under
// one deadline share one budget (the handshake's accept instant plus 10 s). Errors are
// reason tokens: "timeout" when the deadline passed while the read had to wait, "protocol"
// when the stream failed or ended, "cancelled" when the calling coroutine was cancelled (it
// lost a race) or the deadline was stopped (an eviction): that says nothing about the peer.
//
// The read waits with no timer of its own: the deadline cancels it. Bytes that a read
// delivered count even when the deadline fired in the same instant. A read that finds its
// bytes already there (the rest of a decrypted TLS record, or a read that completes at once)
// cannot be cancelled, so a frame that is completely available is returned even past the
// deadline; only a read that has to wait loses to it.
//
// A header announcing more than `payload_limit` bytes is "protocol" at once: the payload
// is neither waited for nor read.
template <class Timer, class Stream>
[[nodiscard]] asio::awaitable<std::expected<Frame, std::string>> read_frame_with_timeout(
    Stream& stream, StreamDeadline<Timer>& deadline, std::size_t payload_limit = kMaxFramePayload) {
    FrameReadState state;
    const auto too_long = [&] { return state.header_read == kFrameHeaderSize && state.payload.size() > payload_limit; };
    for (;;) {
        const auto into = state.next_buffer();
        if (const std::size_t ready = frame_detail::read_ready(stream, into); ready > 0) {
            if (auto frame = state.commit(ready)) co_return std::move(*frame);
            if (too_long()) co_return std::unexpected(std::string("protocol"));
            continue;
        }
        if (deadline.stopped()) co_return std::unexpected(std::string("cancelled"));
        const bool passed_before = deadline.passed();
        std::tuple<std::error_code, std::size_t> read;
        if (passed_before) {
            read = co_await frame_detail::read_past_deadline<Timer>(stream, into, deadline.at());
        } else {
            read = co_await frame_detail::read_before_deadline(stream, into, deadline);
        }
        const auto [read_ec, n] = read;
        if (auto frame = state.commit(n)) co_return std::move(*frame);
        if (too_long()) co_return std::unexpected(std::string("protocol"));
        const auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) {
            co_return std::unexpected(std::string("cancelled"));
        }
        if (n > 0 && !read_ec) continue;
        if (read_ec == asio::error::operation_aborted) {
            if (deadline.stopped()) co_return std::unexpected(std::string("cancelled"));
            if (deadline.passed()) co_return std::unexpected(std::string("timeout"));
            co_return std::unexpected(std::string("cancelled"));
        }
        // A stream that an eviction shut down says nothing about the peer either.
        if (deadline.stopped()) co_return std::unexpected(std::string("cancelled"));
        co_return std::unexpected(std::string("protocol"));
    }
}

// The same under a deadline of its own. `Timer` is an Asio waitable timer; tests hand one
// on a fake clock.
template <class Timer = asio::steady_timer, class Stream>
[[nodiscard]] asio::awaitable<std::expected<Frame, std::string>> read_frame_with_timeout(
    Stream& stream, typename Timer::time_point deadline) {
    StreamDeadline<Timer> own(co_await asio::this_coro::executor, deadline);
    auto frame = co_await read_frame_with_timeout(stream, own);
    co_return frame;
}

namespace frame_detail {
template <class Stream>
asio::awaitable<std::expected<void, std::error_code>> write_wire(
    Stream& stream, std::expected<std::vector<std::uint8_t>, std::error_code> wire) {
    if (!wire) co_return std::unexpected(wire.error());
    std::size_t sent = 0;
    while (sent < wire->size()) {
        auto [ec, n] = co_await stream.async_write_some(
            asio::buffer(wire->data() + sent, wire->size() - sent), as_result);
        sent += n;
        if (ec) co_return std::unexpected(ec);
        if (n == 0) co_return std::unexpected(make_error_code(FrameError::write_zero));
    }
    co_return std::expected<void, std::error_code>{};
}
}  // namespace frame_detail

// Writes one frame as a single buffer of header and payload, so that it reaches the TLS
// layer as one write. Asio streams hold nothing back: once the last byte is taken the frame
// has left (a TLS stream has encrypted and handed it to the socket), which is the flush.
// A payload over 65535 bytes is refused with FrameError::payload_too_large before anything
// is written; a write that takes no bytes fails with FrameError::write_zero. The payload is
// copied by the call itself, so it need not outlive the returned awaitable.
template <class Stream>
[[nodiscard]] asio::awaitable<std::expected<void, std::error_code>> write_frame(
    Stream& stream, std::uint8_t kind, std::span<const std::uint8_t> payload) {
    return frame_detail::write_wire(stream, encode_frame(kind, payload));
}

// The same for a JSON (or other text) payload.
template <class Stream>
[[nodiscard]] asio::awaitable<std::expected<void, std::error_code>> write_frame(
    Stream& stream, std::uint8_t kind, std::string_view payload) {
    return write_frame(stream, kind,
                       std::span<const std::uint8_t>(
                           reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

namespace frame_detail {
template <class Timer, class Stream>
asio::awaitable<std::expected<void, std::error_code>> write_wire_with_timeout(
    Stream& stream, StreamDeadline<Timer>& deadline, std::expected<std::vector<std::uint8_t>, std::error_code> wire) {
    if (!wire) co_return std::unexpected(wire.error());
    if (deadline.stopped()) co_return std::unexpected(std::error_code(asio::error::operation_aborted));
    const typename StreamDeadline<Timer>::InFlight in_flight(deadline);
    auto [error, written] = co_await asio::async_write(stream, asio::buffer(*wire), deadline.bind(as_result));
    if (error) co_return std::unexpected(error);
    if (written != wire->size()) co_return std::unexpected(make_error_code(FrameError::write_zero));
    co_return std::expected<void, std::error_code>{};
}
}  // namespace frame_detail

// Writes one frame bounded by `deadline`, which cancels the write when it passes (or is
// stopped) while the phone has not taken the bytes yet; none starts once the deadline was
// stopped. A cut-short write is asio::error::operation_aborted: the deadline tells whether
// it passed. Errors as write_frame's otherwise. The payload is copied by the call itself.
template <class Timer, class Stream>
[[nodiscard]] asio::awaitable<std::expected<void, std::error_code>> write_frame_with_timeout(
    Stream& stream, StreamDeadline<Timer>& deadline, std::uint8_t kind, std::span<const std::uint8_t> payload) {
    return frame_detail::write_wire_with_timeout(stream, deadline, encode_frame(kind, payload));
}

// Several frames as one buffer, as write_frame_with_timeout writes one: a TLS stream takes
// them in one write, so that up to 16 KiB in all they leave in one record and one send. On
// the wire they are the same bytes as the frames written one by one. Copied by the call.
template <class Timer, class Stream>
[[nodiscard]] asio::awaitable<std::expected<void, std::error_code>> write_frames_with_timeout(
    Stream& stream, StreamDeadline<Timer>& deadline, std::span<const OutgoingFrame> frames) {
    return frame_detail::write_wire_with_timeout(stream, deadline, encode_frames(frames));
}

}  // namespace mirevo
