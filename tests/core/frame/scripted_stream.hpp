#pragma once
// An in-memory Asio stream whose reads follow a script, and a timer on a clock that moves
// only when a test says so. Together they let the frame readers be driven through every
// split of the input and every deadline rule without a socket or a sleep.
//
// Reads behave like a socket's: bytes already queued are handed out at once and such a read
// cannot be cancelled; a read that finds nothing waits (cancellably) until the test pushes
// more, ends the stream or fails it. One read never takes more than one pushed chunk, so
// the chunks are exactly the pieces in which the reader sees the input.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

namespace mirevo::testing {

class ScriptedStream {
public:
    using executor_type = asio::any_io_executor;

    explicit ScriptedStream(executor_type executor) : executor_(std::move(executor)) {}

    executor_type get_executor() const { return executor_; }

    // Queues bytes that one or more reads will hand out (never merged with the next chunk).
    void push(std::vector<std::uint8_t> chunk) {
        if (!chunk.empty()) script_.push_back(std::move(chunk));
        serve_pending();
    }
    // Queues bytes without waking a waiting read: they have landed, but the read has not been
    // told yet. A cancellation that comes now finds them, and the read completes with them,
    // like a read that finished before the cancellation could stop it.
    void land(std::vector<std::uint8_t> chunk) {
        if (!chunk.empty()) script_.push_back(std::move(chunk));
    }
    // After the queued chunks: end of stream, or the given error, for every later read.
    void end() { fail(asio::error::eof); }
    void fail(std::error_code ec) {
        script_.push_back(ec);
        serve_pending();
    }

    std::size_t reads_started() const { return reads_started_; }
    bool read_pending() const { return static_cast<bool>(pending_); }

    // Writes: everything taken lands in `written`. At most `write_chunk` bytes per call;
    // `write_error` fails the next write; `write_takes_nothing` makes writes take 0 bytes;
    // `write_stalls` makes a write wait, as for a peer that reads nothing, until it is
    // cancelled (operation_aborted, nothing taken).
    std::vector<std::uint8_t> written;
    std::size_t write_calls = 0;
    std::size_t write_chunk = SIZE_MAX;
    std::optional<std::error_code> write_error;
    bool write_takes_nothing = false;
    bool write_stalls = false;

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer into) {
                ++reads_started_;
                auto shared = std::make_shared<std::decay_t<decltype(handler)>>(std::move(handler));
                auto slot = asio::get_associated_cancellation_slot(*shared);
                Pending pending{into, [this, shared](std::error_code ec, std::size_t n) {
                                    auto ex = asio::get_associated_executor(*shared, executor_);
                                    asio::post(ex, [shared, ec, n]() { std::move (*shared)(ec, n); });
                                }, slot};
                pending_ = std::move(pending);
                if (serve_pending()) return;
                if (slot.is_connected()) {
                    slot.assign([this](asio::cancellation_type) {
                        if (!pending_) return;
                        if (serve_pending(/*from_slot=*/true)) return;
                        auto p = std::move(*pending_);
                        pending_.reset();
                        p.complete(asio::error::operation_aborted, 0);
                    });
                }
            },
            token, asio::mutable_buffer(*asio::buffer_sequence_begin(buffers)));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, asio::const_buffer from) {
                ++write_calls;
                if (write_stalls) {
                    auto shared = std::make_shared<std::decay_t<decltype(handler)>>(std::move(handler));
                    auto slot = asio::get_associated_cancellation_slot(*shared);
                    if (slot.is_connected()) {
                        slot.assign([this, shared](asio::cancellation_type) {
                            auto ex = asio::get_associated_executor(*shared, executor_);
                            asio::post(ex, [shared]() { std::move(*shared)(asio::error::operation_aborted, 0); });
                        });
                    }
                    return;
                }
                std::error_code ec;
                std::size_t n = 0;
                if (write_error) {
                    ec = *write_error;
                    write_error.reset();
                } else if (!write_takes_nothing) {
                    n = std::min(from.size(), write_chunk);
                    const auto* p = static_cast<const std::uint8_t*>(from.data());
                    written.insert(written.end(), p, p + n);
                }
                auto ex = asio::get_associated_executor(handler, executor_);
                asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token, asio::const_buffer(*asio::buffer_sequence_begin(buffers)));
    }

private:
    struct Pending {
        asio::mutable_buffer into;
        std::function<void(std::error_code, std::size_t)> complete;
        asio::cancellation_slot slot;
    };

    // Completes the waiting read when the script has something for it.
    // From inside the slot's own handler the slot is left alone: clearing it would destroy
    // the handler while it runs.
    bool serve_pending(bool from_slot = false) {
        if (!pending_ || script_.empty()) return false;
        Pending p = std::move(*pending_);
        pending_.reset();
        if (!from_slot && p.slot.is_connected()) p.slot.clear();
        auto& next = script_.front();
        if (auto* ec = std::get_if<std::error_code>(&next)) {
            p.complete(*ec, 0);   // stays queued: the stream keeps failing
            return true;
        }
        auto& chunk = std::get<std::vector<std::uint8_t>>(next);
        const std::size_t n = std::min(chunk.size(), p.into.size());
        if (n > 0) std::memcpy(p.into.data(), chunk.data(), n);
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (chunk.empty()) script_.pop_front();
        p.complete({}, n);
        return true;
    }

    executor_type executor_;
    std::deque<std::variant<std::vector<std::uint8_t>, std::error_code>> script_;
    std::optional<Pending> pending_;
    std::size_t reads_started_ = 0;
};

// A steady clock that stands still until advanced. Process-wide: tests that use it reset it.
struct ManualClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ManualClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept { return time_point(duration(now_ns())); }
    static void advance(duration by) noexcept { now_ns() += by.count(); }
    static void reset() noexcept { now_ns() = std::chrono::hours(1).count(); }

private:
    static rep& now_ns() noexcept {
        static rep value = std::chrono::hours(1).count();
        return value;
    }
};

// Asks the reactor to look at the timers on every pass, so that a timer on ManualClock fires
// on the first poll after the clock passes its expiry, with no real time elapsing.
struct CheckEveryPass {
    static ManualClock::duration to_wait_duration(const ManualClock::duration&) { return {}; }
    static ManualClock::duration to_wait_duration(const ManualClock::time_point&) { return {}; }
};

using ManualTimer = asio::basic_waitable_timer<ManualClock, CheckEveryPass>;

}  // namespace mirevo::testing
