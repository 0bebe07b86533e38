#pragma once
// Frames of the phone link: a one-byte kind, a big-endian u16 payload length, then the
// payload. This header is the sans-I/O half: the record of a frame and the incremental
// decoder that the stream readers in frame_io.hpp drive. It pulls in neither Asio nor JSON.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace mirevo {

inline constexpr std::size_t kFrameHeaderSize = 3;
// The length field is a u16: no frame can carry more.
inline constexpr std::size_t kMaxFramePayload = 65535;

struct Frame {
    std::uint8_t kind = 0;               // opaque here; the handshake and the session give it meaning
    std::vector<std::uint8_t> payload;   // 0 to kMaxFramePayload bytes
    bool operator==(const Frame&) const = default;
};

// Errors of the frame layer itself, next to the stream's own errors.
enum class FrameError {
    write_zero = 1,      // the stream took no bytes of a write
    payload_too_large,   // write_frame was handed more than kMaxFramePayload bytes
};
[[nodiscard]] const std::error_category& frame_error_category() noexcept;
[[nodiscard]] std::error_code make_error_code(FrameError e) noexcept;

// What has arrived of the frame being read on one connection. It lives outside the read
// so that a read abandoned at any wait (the session turned to a timer or a command) loses
// nothing: the next read continues where the last one stopped. Owned by the one task that
// serves the connection; not thread-safe.
//
// Use: read at most next_buffer().size() bytes into next_buffer(), then commit() the count.
// The buffer never reaches past the current frame, so no byte of the next frame is taken
// early, and it is never empty.
struct FrameReadState {
    std::array<std::uint8_t, kFrameHeaderSize> header{};
    std::size_t header_read = 0;         // 0 to 3
    std::vector<std::uint8_t> payload;   // sized to the header's length once the header is complete
    std::size_t payload_read = 0;

    [[nodiscard]] std::span<std::uint8_t> next_buffer() noexcept;

    // Counts n bytes (at most next_buffer().size()) that were written into next_buffer().
    // Hands out the frame once it is complete and goes back to between frames: both counts
    // 0, payload an empty vector. A header of length 0 completes the frame at once.
    [[nodiscard]] std::optional<Frame> commit(std::size_t n);

    // Copies bytes in, never past the end of the current frame. Returns how many bytes were
    // taken; `frame` is set when they completed one. For callers that hold a whole buffer.
    std::size_t feed(std::span<const std::uint8_t> bytes, std::optional<Frame>& frame);

    // True between frames.
    [[nodiscard]] bool idle() const noexcept { return header_read == 0; }
};

// The 3 + n bytes of one frame on the wire, or payload_too_large when n > 65535: a length
// is never wrapped.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::error_code> encode_frame(
    std::uint8_t kind, std::span<const std::uint8_t> payload);

// One frame of several that go out together.
struct OutgoingFrame {
    std::uint8_t kind = 0;
    std::span<const std::uint8_t> payload;
};
// The frames back to back, each exactly as encode_frame writes it: on the wire nothing
// tells them from frames written one by one. payload_too_large when any payload is over
// 65535 bytes (then none is encoded).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::error_code> encode_frames(
    std::span<const OutgoingFrame> frames);

}  // namespace mirevo

template <>
struct std::is_error_code_enum<mirevo::FrameError> : std::true_type {};
