/*
 * Decodes frames from bytes that arrive in pieces of any size, and encodes frames for sending. A
 * reader alternates next_buffer and commit: the header comes first, its length sizes the payload,
 * and the commit that fills the payload hands out the frame and resets the state. feed drives the
 * same pair from memory. Both encoders share one path, which checks the sizes before it writes.
 */
#include "core/frame/frame.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace mirevo {

namespace {

class FrameErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "frame"; }
    std::string message(int value) const override {
        switch (static_cast<FrameError>(value)) {
            case FrameError::write_zero: return "write zero";
            case FrameError::payload_too_large: return "payload too large";
        }
        return "unknown frame error";
    }
};

// Big-endian: header bytes 01 02 mean 1 * 256 + 2 = 258.
std::size_t payload_length(const std::array<std::uint8_t, kFrameHeaderSize>& header) {
    return (static_cast<std::size_t>(header[1]) << 8) | header[2];
}

}  // namespace

// Error codes compare their category by address, so the whole process must share this one
// instance.
const std::error_category& frame_error_category() noexcept {
    static const FrameErrorCategory category;
    return category;
}

std::error_code make_error_code(FrameError e) noexcept {
    return {static_cast<int>(e), frame_error_category()};
}

std::span<std::uint8_t> FrameReadState::next_buffer() noexcept {
    if (header_read < kFrameHeaderSize) {
        return std::span<std::uint8_t>(header).subspan(header_read);
    }
    // The clamp keeps the offset inside the payload, as subspan past the end is undefined.
    return std::span<std::uint8_t>(payload).subspan(std::min(payload_read, payload.size()));
}

// For header 07 00 02, commit(3) sizes a two-byte payload and returns nothing; commit(2) then
// returns the frame. A count of 0 changes nothing, which lets read_frame commit before it looks at
// the error.
std::optional<Frame> FrameReadState::commit(std::size_t n) {
    if (header_read < kFrameHeaderSize) {
        header_read += std::min(n, kFrameHeaderSize - header_read);
        if (header_read < kFrameHeaderSize) return std::nullopt;
        // The header just completed: this is the one time the payload is sized for this frame.
        payload.assign(payload_length(header), 0);
        payload_read = 0;
    } else {
        payload_read += std::min(n, payload.size() - std::min(payload_read, payload.size()));
    }
    if (payload_read < payload.size()) return std::nullopt;

    Frame frame{header[0], std::move(payload)};
    // A moved-from vector has no promised content, so it is emptied explicitly.
    payload = {};
    header_read = 0;
    payload_read = 0;
    return frame;
}

std::size_t FrameReadState::feed(std::span<const std::uint8_t> bytes, std::optional<Frame>& frame) {
    frame.reset();
    std::size_t taken = 0;
    // Given 8 bytes that start with a 5-byte frame, the passes take 3 and 2 and the loop stops;
    // the caller passes the other 3 again.
    while (taken < bytes.size()) {
        const auto into = next_buffer();
        const std::size_t n = std::min(into.size(), bytes.size() - taken);
        std::memcpy(into.data(), bytes.data() + taken, n);
        taken += n;
        if (auto done = commit(n)) {
            frame = std::move(done);
            break;
        }
    }
    return taken;
}

namespace {

// Relies on the caller's size check: a payload over 65535 bytes would lose the upper bits of its
// length in these casts.
void append_frame(std::vector<std::uint8_t>& wire, std::uint8_t kind, std::span<const std::uint8_t> payload) {
    wire.push_back(kind);
    wire.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    wire.push_back(static_cast<std::uint8_t>(payload.size() & 0xff));
    wire.insert(wire.end(), payload.begin(), payload.end());
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::error_code> encode_frame(
    std::uint8_t kind, std::span<const std::uint8_t> payload) {
    const OutgoingFrame frame{kind, payload};
    return encode_frames(std::span(&frame, 1));
}

std::expected<std::vector<std::uint8_t>, std::error_code> encode_frames(std::span<const OutgoingFrame> frames) {
    // The first pass rejects an oversized payload before anything is allocated, and sums the sizes
    // so that the buffer is reserved once.
    std::size_t size = 0;
    for (const OutgoingFrame& frame : frames) {
        if (frame.payload.size() > kMaxFramePayload) {
            return std::unexpected(make_error_code(FrameError::payload_too_large));
        }
        size += kFrameHeaderSize + frame.payload.size();
    }
    std::vector<std::uint8_t> wire;
    wire.reserve(size);
    for (const OutgoingFrame& frame : frames) append_frame(wire, frame.kind, frame.payload);
    return wire;
}

}  // namespace mirevo
