#pragma once
// The session loop's shared core: the read buffer that one outstanding read fills, the
// session's one timer, and the wake channel that the read, the timer and other threads
// put a wake into. Used by the session task alone (session_run.cpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/steady_timer.hpp>

#include "core/frame/frame.hpp"

namespace mirevo {

// What the session loop waits on, shared with the completion handlers of its read and
// its timer, so that a handler that runs after the task has gone finds it still there.
// Everything here is touched on the connection's strand only; other threads reach it by
// posting a wake there.
//
// The read: one read of the TLS stream is kept outstanding for the whole session, into a
// buffer that holds every decrypted byte not handled yet. Complete frames are taken out
// of the buffer in place; the loop never abandons a read to look at another source.
//
// The timer: one for the session, armed at the earliest of the idle deadline, the ticks
// and the held preset events. A frame moves the idle deadline without touching the timer;
// when the timer fires early the loop only arms it again for what is due next.
//
// The wake: a channel of one slot. The read, the timer, a close request and the preset
// sources put a wake into it; the loop waits on it only when no source is ready.
//
// While the loop waits, a read that completes hands its frames to the waiting task at
// once (FrameHandler), in the read's own completion: input then reaches the input channel
// without a wake of the loop and a second pass through the strand. Only what needs the
// loop (a ping's answer, an end, a failed read) wakes it.
class FrameHandler {
public:
    // All the frames in the buffer were handled and the next read started: true. False
    // leaves the rest for the loop, which the caller wakes.
    virtual bool handle_frames_at_once() = 0;

protected:
    ~FrameHandler() = default;
};

struct LoopCore {
    explicit LoopCore(const asio::any_io_executor& strand) : wake(strand, 1), timer(strand) {}

    void notify() { (void)wake.try_send(std::error_code{}, true); }

    // A complete frame at the front of the buffer, taken out; none when there is none.
    // The payload stays valid until the next read is started.
    struct FrameView {
        std::uint8_t kind;
        std::span<const std::uint8_t> payload;
    };
    std::optional<FrameView> take_frame() noexcept {
        const std::size_t held = end - begin;
        if (held < kFrameHeaderSize) return std::nullopt;
        const std::uint8_t* at = buffer.data() + begin;
        const std::size_t length = static_cast<std::size_t>(at[1]) << 8 | at[2];
        if (held < kFrameHeaderSize + length) return std::nullopt;
        begin += kFrameHeaderSize + length;
        return FrameView{at[0], {at + kFrameHeaderSize, length}};
    }
    // The kind of the complete frame at the front; none when there is none.
    [[nodiscard]] std::optional<std::uint8_t> next_kind() const noexcept {
        if (!has_frame()) return std::nullopt;
        return buffer[begin];
    }
    [[nodiscard]] bool has_frame() const noexcept {
        const std::size_t held = end - begin;
        if (held < kFrameHeaderSize) return false;
        const std::size_t length = static_cast<std::size_t>(buffer[begin + 1]) << 8 | buffer[begin + 2];
        return held >= kFrameHeaderSize + length;
    }

    // The value carries nothing; a lone error code would meet an ambiguity of Asio 1.22.
    asio::experimental::channel<void(std::error_code, bool)> wake;
    asio::steady_timer timer;
    bool timer_pending = false;
    std::uint64_t timer_generation = 0;  // a wait for an older arming is ignored
    std::chrono::steady_clock::time_point armed_at{};

    // Bytes [begin, end) arrived and are not handled yet; a read in flight writes at end.
    // Left uninitialised: only bytes that a read wrote are ever looked at.
    struct ReadBuffer {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t length = 0;
        [[nodiscard]] std::uint8_t* data() noexcept { return bytes.get(); }
        [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes.get(); }
        [[nodiscard]] std::size_t size() const noexcept { return length; }
        std::uint8_t operator[](std::size_t at) const noexcept { return bytes[at]; }
        // Grows to `size`, keeping the first `keep` bytes.
        void grow(std::size_t size, std::size_t keep) {
            auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            if (keep > 0) std::memcpy(grown.get(), bytes.get(), keep);
            bytes = std::move(grown);
            length = size;
        }
    } buffer;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool reading = false;
    bool failed = false;  // the stream failed or ended (or the session cancelled the read)

    // The task while its loop waits for a wake, else null. The loop sets it right before it
    // waits and clears it once woken, so the task outlives every use.
    FrameHandler* waiting = nullptr;
};

}  // namespace mirevo
