// The sans-I/O decoder: what a reader may read next, and what it has after each piece.
#include <gtest/gtest.h>

#include <numeric>

#include "core/frame/frame.hpp"

namespace mirevo {
namespace {

// The payload counts up from 1, so a lost, repeated or shifted byte shows in a comparison.
// wire_of(4, 5) gives 04 00 05 01 02 03 04 05: kind, two length bytes, payload. value() throws if
// the encoder refuses, so sizes must stay within 65535.
std::vector<std::uint8_t> wire_of(std::uint8_t kind, std::size_t payload_size) {
    std::vector<std::uint8_t> payload(payload_size);
    std::iota(payload.begin(), payload.end(), std::uint8_t{1});
    return encode_frame(kind, payload).value();
}

TEST(FrameReadState, NextBufferNeverReachesIntoTheNextFrame) {
    // Two frames back to back: whatever the reader holds, the state asks only for the bytes
    // of the current frame.
    auto stream = wire_of(4, 5);
    const auto second = wire_of(9, 2);
    stream.insert(stream.end(), second.begin(), second.end());

    FrameReadState state;
    std::vector<Frame> frames;
    std::size_t at = 0;
    while (at < stream.size()) {
        const auto into = state.next_buffer();
        // An empty buffer would leave `at` where it is and the loop would never end, hence a fatal
        // check.
        ASSERT_FALSE(into.empty());
        // The first frame ends at 3 header bytes + 5 payload bytes = 8; the second takes 3 + 2
        // more and ends with the stream at 13.
        const std::size_t frame_end = frames.empty() ? 8 : stream.size();
        // Fatal as well, because the copy below would otherwise read past the end of the stream.
        ASSERT_LE(at + into.size(), frame_end) << "at offset " << at;
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
        at += into.size();
        if (auto frame = state.commit(into.size())) frames.push_back(std::move(*frame));
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (Frame{4, {1, 2, 3, 4, 5}}));
    EXPECT_EQ(frames[1], (Frame{9, {1, 2}}));
}

// What the state must show after bytes_in bytes. payload_size is the size of the payload buffer,
// which jumps to the announced length with the third header byte, before a payload byte has come.
struct Progress {
    std::size_t bytes_in;
    std::size_t header_read;
    std::size_t payload_size;
    std::size_t payload_read;
};

TEST(FrameReadState, KeepsItsProgressByteByByteAndResetsAfterTheFrame) {
    const auto wire = wire_of(7, 4);
    // The wire is 07 00 04 01 02 03 04. The rows stop at byte 6, because the seventh completes the
    // frame and clears these counters.
    const Progress expected[] = {
        {1, 1, 0, 0}, {2, 2, 0, 0}, {3, 3, 4, 0}, {4, 3, 4, 1}, {5, 3, 4, 2}, {6, 3, 4, 3},
    };
    FrameReadState state;
    for (const auto& step : expected) {
        // Only one byte is filled and committed, however large the offered buffer is, which
        // imitates the shortest possible read.
        state.next_buffer()[0] = wire[step.bytes_in - 1];
        ASSERT_FALSE(state.commit(1).has_value()) << "after " << step.bytes_in;
        EXPECT_EQ(state.header_read, step.header_read) << "after " << step.bytes_in;
        EXPECT_EQ(state.payload.size(), step.payload_size) << "after " << step.bytes_in;
        EXPECT_EQ(state.payload_read, step.payload_read) << "after " << step.bytes_in;
        EXPECT_FALSE(state.idle());
    }
    state.next_buffer()[0] = wire[6];
    const auto frame = state.commit(1);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, (Frame{7, {1, 2, 3, 4}}));
    // The same object must be ready for another frame, with nothing left over from this one.
    EXPECT_TRUE(state.idle());
    EXPECT_EQ(state.payload_read, 0u);
    EXPECT_TRUE(state.payload.empty());
}

TEST(FrameReadState, EmptyPayloadCompletesWithTheHeader) {
    FrameReadState state;
    std::optional<Frame> frame;
    // The fourth byte lies beyond the frame. A result of 3 from feed shows that it was left to the
    // caller.
    const std::uint8_t header[] = {0x42, 0, 0, 0x99};
    EXPECT_EQ(state.feed(header, frame), 3u);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, (Frame{0x42, {}}));
    EXPECT_TRUE(state.idle());
}

TEST(FrameReadState, FeedTakesOnlyUpToTheEndOfTheFrame) {
    auto stream = wire_of(1, 300);
    const auto second = wire_of(2, 0);
    stream.insert(stream.end(), second.begin(), second.end());

    FrameReadState state;
    std::optional<Frame> frame;
    // 100 bytes are the header and 97 of the 300 payload bytes.
    EXPECT_EQ(state.feed(std::span(stream).first(100), frame), 100u);
    EXPECT_FALSE(frame.has_value());
    // The first frame is 303 bytes long, so 203 are still due; the 3 bytes of the second frame are
    // offered too but must not be taken.
    EXPECT_EQ(state.feed(std::span(stream).subspan(100), frame), 203u);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload.size(), 300u);
    // `frame` still holds the first frame on entry, so it is the comparison below that proves the
    // second was delivered.
    EXPECT_EQ(state.feed(std::span(stream).subspan(303), frame), 3u);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, (Frame{2, {}}));
}

// One row of the size table. The length bytes are not looked at when ok is false.
struct EncodeCase {
    const char* name;
    std::size_t payload_size;
    bool ok;
    std::uint8_t length_hi;
    std::uint8_t length_lo;
};
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeFrame : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeFrame, WritesTheLengthBigEndianAndNeverWrapsIt) {
    const auto& c = GetParam();
    const std::vector<std::uint8_t> payload(c.payload_size, 0xAB);
    const auto wire = encode_frame(0x11, payload);
    if (!c.ok) {
        ASSERT_FALSE(wire.has_value());
        EXPECT_EQ(wire.error(), FrameError::payload_too_large);
        return;
    }
    ASSERT_TRUE(wire.has_value());
    // Fatal, so that the indexing and std::equal below stay inside the buffer.
    ASSERT_EQ(wire->size(), 3 + c.payload_size);
    EXPECT_EQ((*wire)[0], 0x11);
    EXPECT_EQ((*wire)[1], c.length_hi);
    EXPECT_EQ((*wire)[2], c.length_lo);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), wire->begin() + 3));
}

// 256 is the size that tells the byte orders apart: 01 00 and not 00 01. 70000 - 65536 = 4464 is
// what a 16-bit length would keep, so that row must fail rather than announce a short payload.
INSTANTIATE_TEST_SUITE_P(Sizes, EncodeFrame,
                         ::testing::Values(EncodeCase{"empty", 0, true, 0x00, 0x00},
                                           EncodeCase{"one", 1, true, 0x00, 0x01},
                                           EncodeCase{"byte_boundary", 256, true, 0x01, 0x00},
                                           EncodeCase{"largest", 65535, true, 0xFF, 0xFF},
                                           EncodeCase{"one_too_many", 65536, false, 0, 0},
                                           EncodeCase{"would_wrap_to_4464", 70000, false, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirevo
