// read_frame, read_frame_with_timeout and write_frame over the scripted in-memory stream:
// every split of the input, every place the stream can end, the deadline rules.
#include <gtest/gtest.h>

#include <numeric>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "core/frame/frame_io.hpp"
#include "tests/core/frame/scripted_stream.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;
using mirevo::testing::ManualClock;
using mirevo::testing::ManualTimer;
using mirevo::testing::ScriptedStream;
using Bytes = std::vector<std::uint8_t>;

// The bytes run 1 to 255, wrap to 0 and go on, so neighbouring bytes differ and a piece that is
// lost, doubled or out of place changes the comparison.
Bytes counting(std::size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), std::uint8_t{1});
    return b;
}

// Only for payloads within the limit: value() has no frame to give when encode_frame refuses one.
// The expected bytes thus come from the encoder, while a few tests below spell out the bytes by
// hand to pin the layout itself.
Bytes wire_of(std::uint8_t kind, const Bytes& payload) { return encode_frame(kind, payload).value(); }

// Half-open range: needs from <= to <= b.size(). The casts match the signed offset type of the
// iterators.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

// Runs a coroutine on the context; the slot fills when it finishes.
template <class T>
std::shared_ptr<std::optional<T>> spawn(asio::io_context& io, asio::awaitable<T> op,
                                        asio::cancellation_slot slot = {}) {
    // Shared between the caller and the completion handler, so the slot lives until the later of
    // the two is done with it. An empty optional means that the coroutine is still waiting.
    auto out = std::make_shared<std::optional<T>>();
    // The default slot is not connected to a signal, so such an operation cannot be cancelled
    // through it.
    asio::co_spawn(io, std::move(op),
                   asio::bind_cancellation_slot(slot, [out](std::exception_ptr e, T value) {
                       // The exception leaves through the handler and comes out of io.poll() in
                       // drain, so the test fails there instead of seeing an empty slot.
                       if (e) std::rethrow_exception(e);
                       *out = std::move(value);
                   }));
    return out;
}

// Runs everything that is ready, without waiting for anything.
void drain(asio::io_context& io) {
    // poll() leaves the context stopped once it runs out of work, and a stopped context runs
    // nothing more. Without restart, a second drain in the same test would return at once.
    io.restart();
    // Also runs handlers that become ready meanwhile, and returns when none is left. After this,
    // an empty slot means that the operation really waits for input, the clock or a cancellation.
    io.poll();
}

class FrameIo : public ::testing::Test {
protected:
    // The clock is shared static state, so time advanced by one test would otherwise carry over
    // into the next.
    void SetUp() override { ManualClock::reset(); }

    // Declared before the stream, which is built from its executor and is destroyed first.
    asio::io_context io;
    ScriptedStream stream{io.get_executor()};
};

// --- read_frame: every way of cutting a frame into pieces -----------------------------------

// A 6-byte frame (3 header, 3 payload) has 2^5 ways to be cut; bit i of the mask cuts
// after byte i. Together they hold every split point of the header and of the payload.
class ReadFrameEveryPartition : public FrameIo, public ::testing::WithParamInterface<unsigned> {};

TEST_P(ReadFrameEveryPartition, GivesTheSameFrameOnce) {
    const Bytes wire = wire_of(0x13, {0xA1, 0xB2, 0xC3});
    const unsigned mask = GetParam();
    std::size_t from = 0;
    std::size_t pieces = 0;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        // The last byte closes a piece whatever the mask says, which is why five bits are enough
        // for six bytes. Mask 0 pushes the frame whole; mask 4 has only bit 2 set and pushes bytes
        // 0 to 2, then 3 to 5, which splits header from payload.
        if (i + 1 == wire.size() || (mask & (1u << i))) {
            stream.push(slice(wire, from, i + 1));
            from = i + 1;
            ++pieces;
        }
    }
    FrameReadState state;
    auto result = spawn(io, read_frame(stream, state));
    drain(io);
    ASSERT_TRUE(result->has_value());
    ASSERT_TRUE(result->value().has_value()) << result->value().error().message();
    EXPECT_EQ(result->value().value(), (Frame{0x13, {0xA1, 0xB2, 0xC3}}));
    // A piece that spans the end of the header takes two reads: the header is read
    // on its own, so that no read asks for more than the current frame holds.
    const bool piece_spans_header_end = (mask & (1u << 2)) == 0;
    // Mask 0 gives one piece but two reads, one for the header and one for the payload. Mask 4
    // gives two pieces and two reads, because the cut already falls where the header ends.
    EXPECT_EQ(stream.reads_started(), pieces + (piece_spans_header_end ? 1 : 0));
    // After a whole frame the state is back at its start and can be used for the next header.
    EXPECT_TRUE(state.idle());

    // Nothing more is queued: the next read waits instead of handing the frame out again.
    auto next = spawn(io, read_frame(stream, state));
    drain(io);
    EXPECT_FALSE(next->has_value());
    // An empty slot alone could also mean that the coroutine never got as far as the stream; the
    // pending read shows that it did.
    EXPECT_TRUE(stream.read_pending());
}

// The upper bound is exclusive, so this runs masks 0 to 31, which is every combination of five
// bits.
INSTANTIATE_TEST_SUITE_P(AllCuts, ReadFrameEveryPartition, ::testing::Range(0u, 32u));

struct PiecesCase {
    const char* name;
    std::size_t payload_size;
    // The sizes may add up to at most payload_size + 3, the length of the frame with its header;
    // more would slice past its end.
    std::vector<std::size_t> pieces;   // sizes of the pushed chunks; the rest goes in one
};
void PrintTo(const PiecesCase& c, std::ostream* os) { *os << c.name; }

class ReadFramePieces : public FrameIo, public ::testing::WithParamInterface<PiecesCase> {};

TEST_P(ReadFramePieces, LargeAndEmptyFramesInAnyPieces) {
    const auto& c = GetParam();
    const Bytes payload = counting(c.payload_size);
    const Bytes wire = wire_of(0x4C, payload);
    std::size_t at = 0;
    for (std::size_t n : c.pieces) {
        stream.push(slice(wire, at, at + n));
        at += n;
    }
    // When the pieces already cover the frame, as 303 single bytes do for a payload of 300, no
    // empty chunk is pushed after them.
    if (at < wire.size()) stream.push(slice(wire, at, wire.size()));

    FrameReadState state;
    auto result = spawn(io, read_frame(stream, state));
    drain(io);
    ASSERT_TRUE(result->has_value());
    ASSERT_TRUE(result->value().has_value());
    EXPECT_EQ(result->value()->kind, 0x4C);
    EXPECT_EQ(result->value()->payload, payload);
}

// The parentheses matter: braces would make a vector of the two elements n and 1.
std::vector<std::size_t> ones(std::size_t n) { return std::vector<std::size_t>(n, 1); }

// The largest frame has 65538 bytes with its header; the uneven row pushes 41010 of them in pieces
// and the last 24528 at once. A payload of 256 has the length bytes 01 00, and the first piece of
// 2 bytes ends between them, so a reader that used the length too early would take it wrongly.
// That row ends with a single byte: 2 + 1 + 255 = 258 of 259.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ReadFramePieces,
    ::testing::Values(PiecesCase{"empty_payload", 0, {}},
                      PiecesCase{"empty_payload_header_bytewise", 0, {1, 1, 1}},
                      PiecesCase{"largest_at_once", 65535, {}},
                      PiecesCase{"largest_header_bytewise_then_uneven", 65535, {1, 1, 1, 1000, 7, 40000}},
                      PiecesCase{"payload_bytewise", 300, ones(303)},
                      PiecesCase{"length_256_crosses_the_low_byte", 256, {2, 1, 255}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameIo, EmptyPayloadNeedsNoFurtherRead) {
    stream.push({0x05, 0x00, 0x00});
    FrameReadState state;
    auto result = spawn(io, read_frame(stream, state));
    drain(io);
    ASSERT_TRUE(result->has_value() && result->value().has_value());
    EXPECT_EQ(result->value().value(), (Frame{0x05, {}}));
    // A second read for zero bytes would leave a complete frame waiting on a peer that may have
    // nothing more to send.
    EXPECT_EQ(stream.reads_started(), 1u);
}

TEST_F(FrameIo, BackToBackFramesInOneChunkComeOutOneByOne) {
    Bytes both = wire_of(1, {0x10, 0x20});
    const Bytes second = wire_of(2, {});
    const Bytes third = wire_of(3, {0x30});
    both.insert(both.end(), second.begin(), second.end());
    both.insert(both.end(), third.begin(), third.end());
    stream.push(both);

    FrameReadState state;
    const Frame expected[] = {{1, {0x10, 0x20}}, {2, {}}, {3, {0x30}}};
    // One state serves all three reads. Each read takes no more than its own frame, so the bytes
    // of the later frames stay in the stream and need no buffer between calls.
    for (const auto& want : expected) {
        auto result = spawn(io, read_frame(stream, state));
        drain(io);
        ASSERT_TRUE(result->has_value() && result->value().has_value());
        EXPECT_EQ(result->value().value(), want);
    }
}

// A session turns to a timer or a command in the middle of a frame: the read is
// cancelled, and the next read with the same state finishes the same frame, once.
TEST_F(FrameIo, AbandonedReadContinuesWhereItStopped) {
    const Bytes wire = wire_of(0x21, counting(10));
    // The frame has 13 bytes. These two pieces bring the 3 header bytes and 5 of the 10 payload
    // bytes, so the read is left waiting in the middle of the payload.
    stream.push(slice(wire, 0, 3));
    stream.push(slice(wire, 3, 8));

    FrameReadState state;
    asio::cancellation_signal abandon;
    auto first = spawn(io, read_frame(stream, state), abandon.slot());
    drain(io);
    ASSERT_FALSE(first->has_value());
    ASSERT_TRUE(stream.read_pending());
    // This reaches the coroutine because spawn bound the slot to it. The drain that follows lets
    // the aborted read finish and fill its slot.
    abandon.emit(asio::cancellation_type::all);
    drain(io);
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(first->value().error(), asio::error::operation_aborted);
    // Progress lives in the caller's state, not in the coroutine that has just ended. If these
    // counts were lost, the next read would take payload bytes for a header.
    EXPECT_EQ(state.header_read, 3u);
    EXPECT_EQ(state.payload_read, 5u);

    auto second = spawn(io, read_frame(stream, state));
    // Only the 5 missing bytes are sent, so the whole frame can come out only if the first 8 were
    // kept.
    stream.push(slice(wire, 8, wire.size()));
    drain(io);
    ASSERT_TRUE(second->has_value() && second->value().has_value());
    EXPECT_EQ(second->value().value(), (Frame{0x21, counting(10)}));

    // The frame must not be handed out a second time now that it is complete.
    auto third = spawn(io, read_frame(stream, state));
    drain(io);
    EXPECT_FALSE(third->has_value());
}

// --- the end of the stream and other read errors ------------------------------------------

// The stream holds the first `offset` bytes of a 7-byte frame and then ends. Offset 7 is a
// whole frame: that read succeeds and the next one meets the end.
class EndOfStreamAt : public FrameIo, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(EndOfStreamAt, FailsWithEndOfFileAndTimeoutReaderSaysProtocol) {
    const Bytes wire = wire_of(0x30, {1, 2, 3, 4});
    const std::size_t offset = GetParam();
    const bool whole = offset == wire.size();

    {
        // Each half has a stream of its own, because an ended stream cannot serve the second
        // reader.
        ScriptedStream s(io.get_executor());
        if (offset > 0) s.push(slice(wire, 0, offset));
        s.end();
        FrameReadState state;
        auto result = spawn(io, read_frame(s, state));
        drain(io);
        ASSERT_TRUE(result->has_value());
        // Offset 7 reads the whole frame first and then asks again; the end then falls between two
        // frames.
        if (whole) {
            ASSERT_TRUE(result->value().has_value());
            result = spawn(io, read_frame(s, state));
            drain(io);
            ASSERT_TRUE(result->has_value());
        }
        ASSERT_FALSE(result->value().has_value());
        // The plain reader reports the same error for an end between frames (0 and 7) and inside
        // one (1 to 6). A caller that must tell them apart needs the state.
        EXPECT_EQ(result->value().error(), asio::error::eof);
    }
    {
        ScriptedStream s(io.get_executor());
        if (offset > 0) s.push(slice(wire, 0, offset));
        s.end();
        const auto deadline = ManualClock::now() + 10s;
        auto result = spawn(io, read_frame_with_timeout<ManualTimer>(s, deadline));
        drain(io);
        ASSERT_TRUE(result->has_value());
        if (whole) {
            ASSERT_TRUE(result->value().has_value());
            // No state is passed in, so this second call starts at a new header. The clock never
            // moves here, which rules out a timeout as the cause of the failure.
            result = spawn(io, read_frame_with_timeout<ManualTimer>(s, deadline));
            drain(io);
            ASSERT_TRUE(result->has_value());
        }
        ASSERT_FALSE(result->value().has_value());
        // The reader with a deadline turns the end of the stream into the word "protocol", even
        // when it falls cleanly between two frames.
        EXPECT_EQ(result->value().error(), "protocol");
    }
}

// The explicit type matches the fixture's parameter, since plain literals would make a range of
// int. The values are 0 to 7.
INSTANTIATE_TEST_SUITE_P(EveryOffset, EndOfStreamAt, ::testing::Range<std::size_t>(0, 8));

struct ReadErrorCase {
    const char* name;
    std::size_t offset;
    std::error_code error;
};
void PrintTo(const ReadErrorCase& c, std::ostream* os) { *os << c.name; }

class ReadErrors : public FrameIo, public ::testing::WithParamInterface<ReadErrorCase> {};

TEST_P(ReadErrors, ComeBackUnchangedAndTimeoutReaderSaysProtocol) {
    const auto& c = GetParam();
    const Bytes wire = wire_of(0x30, {1, 2, 3, 4});
    // Both readers meet the same failure at the same byte: the plain one hands back the stream's
    // error code, the one with a deadline reduces it to a word.
    for (const bool with_deadline : {false, true}) {
        ScriptedStream s(io.get_executor());
        if (c.offset > 0) s.push(slice(wire, 0, c.offset));
        s.fail(c.error);
        if (!with_deadline) {
            FrameReadState state;
            auto result = spawn(io, read_frame(s, state));
            drain(io);
            ASSERT_TRUE(result->has_value() && !result->value().has_value());
            EXPECT_EQ(result->value().error(), c.error);
        } else {
            auto result = spawn(io, read_frame_with_timeout<ManualTimer>(s, ManualClock::now() + 10s));
            drain(io);
            ASSERT_TRUE(result->has_value() && !result->value().has_value());
            EXPECT_EQ(result->value().error(), "protocol");
        }
    }
}

// With a 3-byte header, offset 2 stops inside the header, 3 right after it and 5 two bytes into
// the payload. The last row uses a code from the frame code's own category, to show that the error
// comes back whole and not just its number.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReadErrors,
    ::testing::Values(ReadErrorCase{"reset_between_frames", 0, asio::error::connection_reset},
                      ReadErrorCase{"reset_in_header", 2, asio::error::connection_reset},
                      ReadErrorCase{"broken_pipe_in_payload", 5, asio::error::broken_pipe},
                      ReadErrorCase{"own_category_error", 3,
                                    make_error_code(FrameError::write_zero)}),
    [](const auto& info) { return std::string(info.param.name); });

// --- read_frame_with_timeout: the deadline --------------------------------------------------

struct Step {
    // push and land use `bytes`, advance uses `by`, and end uses neither; the unused fields keep
    // their empty defaults.
    enum Kind { push, land, advance, end } kind;
    Bytes bytes{};
    std::chrono::milliseconds by{};
};
Step push_bytes(Bytes b) { return {Step::push, std::move(b)}; }
Step land_bytes(Bytes b) { return {Step::land, std::move(b)}; }
Step wait_ms(long ms) { return {Step::advance, {}, std::chrono::milliseconds(ms)}; }
Step end_stream() { return {Step::end}; }

struct DeadlineCase {
    const char* name;
    long deadline_ms;               // from now; negative: already passed
    std::vector<Step> before;       // queued before the read starts
    std::vector<Step> during;       // one at a time; the read must still wait before the last
    const char* expected;           // "frame", "timeout" or "protocol"
};
void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

// Ten bytes: a 3-byte header and a 7-byte payload. The cut points in the rows below count from the
// start of the header, so frame_part(0, 2) is half a header and frame_part(0, 6) holds 3 payload
// bytes.
const Bytes kFrame = wire_of(0x01, {'{', '"', 'v', '"', ':', '3', '}'});
Bytes frame_part(std::size_t from, std::size_t to) { return slice(kFrame, from, to); }

class Deadline : public FrameIo, public ::testing::WithParamInterface<DeadlineCase> {
protected:
    void apply(const Step& step) {
        switch (step.kind) {
            case Step::push: stream.push(step.bytes); break;
            case Step::land: stream.land(step.bytes); break;
            case Step::advance: ManualClock::advance(step.by); break;
            case Step::end: stream.end(); break;
        }
    }
};

TEST_P(Deadline, Rules) {
    const auto& c = GetParam();
    for (const auto& step : c.before) apply(step);
    // Taken after the steps in `before`. The clock stands still until a step advances it, so a
    // deadline of -1 ms has passed when the read starts and 0 ms is exactly now.
    const auto deadline = ManualClock::now() + std::chrono::milliseconds(c.deadline_ms);
    auto result = spawn(io, read_frame_with_timeout<ManualTimer>(stream, deadline));
    drain(io);
    for (const auto& step : c.during) {
        // Checked before every step, so a read that ends too early fails here. For the row that
        // waits 9999 ms and then 1 ms, it proves that the read still waits 1 ms before the
        // deadline.
        ASSERT_FALSE(result->has_value()) << "finished before its last step";
        apply(step);
        drain(io);
    }
    ASSERT_TRUE(result->has_value()) << "still waiting after the last step";
    const auto& got = result->value();
    // Made a std::string because == on two const char pointers would compare addresses.
    if (std::string(c.expected) == "frame") {
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->kind, 0x01);
        // Skips the 3 header bytes.
        EXPECT_EQ(got->payload, slice(kFrame, 3, kFrame.size()));
    } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.expected);
    }
}

// A deadline that has passed still yields a frame whose bytes are all there; the timeout applies
// only when the read would have to wait. The bound itself counts as passed: 4000 + 5999 = 9999 ms
// is in time, while 3000 + 7000 = 10000 ms is a timeout.
INSTANTIATE_TEST_SUITE_P(
    Cases, Deadline,
    ::testing::Values(
        DeadlineCase{"passed_but_frame_all_there", -1, {push_bytes(kFrame)}, {}, "frame"},
        DeadlineCase{"passed_but_frame_there_in_pieces", -5000,
                     {push_bytes(frame_part(0, 1)), push_bytes(frame_part(1, 3)),
                      push_bytes(frame_part(3, 6)), push_bytes(frame_part(6, kFrame.size()))},
                     {}, "frame"},
        DeadlineCase{"exactly_now_and_frame_there", 0, {push_bytes(kFrame)}, {}, "frame"},
        DeadlineCase{"passed_and_nothing_there", -1, {}, {}, "timeout"},
        DeadlineCase{"exactly_now_and_nothing_there", 0, {}, {}, "timeout"},
        DeadlineCase{"passed_with_half_a_header", -1, {push_bytes(frame_part(0, 2))}, {}, "timeout"},
        DeadlineCase{"passed_with_half_a_payload", -1, {push_bytes(frame_part(0, 6))}, {}, "timeout"},
        DeadlineCase{"frame_just_in_time", 10000, {},
                     {wait_ms(9999), push_bytes(kFrame)}, "frame"},
        DeadlineCase{"frame_in_pieces_within_time", 10000, {},
                     {push_bytes(frame_part(0, 1)), wait_ms(4000), push_bytes(frame_part(1, 5)),
                      wait_ms(5999), push_bytes(frame_part(5, kFrame.size()))},
                     "frame"},
        DeadlineCase{"nothing_until_the_deadline", 10000, {}, {wait_ms(9999), wait_ms(1)}, "timeout"},
        DeadlineCase{"deadline_inside_the_payload", 10000, {push_bytes(frame_part(0, 4))},
                     {wait_ms(3000), push_bytes(frame_part(4, 6)), wait_ms(7000)}, "timeout"},
        DeadlineCase{"rest_arrives_after_the_deadline", 10000, {push_bytes(frame_part(0, 4))},
                     {wait_ms(10001)}, "timeout"},
        // The bytes land in the same instant as the deadline passes, and the timer is seen
        // first: what the read got still counts.
        DeadlineCase{"frame_lands_as_the_deadline_passes", 10000, {},
                     {land_bytes(kFrame), wait_ms(10000)}, "frame"},
        DeadlineCase{"half_lands_as_the_deadline_passes", 10000, {},
                     {land_bytes(frame_part(0, 5)), wait_ms(10000)}, "timeout"},
        DeadlineCase{"end_before_the_deadline", 10000, {push_bytes(frame_part(0, 4))},
                     {wait_ms(2000), end_stream()}, "protocol"}),
    [](const auto& info) { return std::string(info.param.name); });

// The handshake sets one deadline for all its frames: the second read gets what the
// first one left of the budget (6 s of 10), and each read starts from a fresh state.
// `read()` spawns one read under that deadline.
template <typename Read>
void expect_reads_share_one_budget(asio::io_context& io, ScriptedStream& stream, Read read) {
    // Drained before the clock moves, so the read is already waiting when the 6 seconds go by.
    auto first = read();
    drain(io);
    ManualClock::advance(6s);
    stream.push(kFrame);
    drain(io);
    ASSERT_TRUE(first->has_value() && first->value().has_value());

    auto second = read();
    drain(io);
    // 6000 + 3999 = 9999 ms, so the second read must still wait; 1 ms more reaches the shared
    // deadline. If the second read had a budget of its own, it would wait on past that point and
    // the next assertion would fail.
    ManualClock::advance(3999ms);
    drain(io);
    ASSERT_FALSE(second->has_value());
    ManualClock::advance(1ms);
    drain(io);
    ASSERT_TRUE(second->has_value() && !second->value().has_value());
    EXPECT_EQ(second->value().error(), "timeout");
}

TEST_F(FrameIo, ReadsUnderOneDeadlineShareItsBudget) {
    // A point in time rather than a duration, so passing it to a second call cannot start the 10
    // seconds again.
    const auto deadline = ManualClock::now() + 10s;
    expect_reads_share_one_budget(io, stream, [&] { return spawn(io, read_frame_with_timeout<ManualTimer>(stream, deadline)); });
}

// The same budget through one deadline object, as the handshake holds it: its one timer
// bounds both reads.
TEST_F(FrameIo, ReadsUnderOneDeadlineObjectShareItsTimer) {
    StreamDeadline<ManualTimer> deadline(io.get_executor(), ManualClock::now() + 10s);
    expect_reads_share_one_budget(io, stream, [&] { return spawn(io, read_frame_with_timeout(stream, deadline)); });
    EXPECT_TRUE(deadline.passed());
    // The timeout also has to end the read on the stream; one left pending would still hold the
    // buffer of a finished coroutine.
    EXPECT_FALSE(stream.read_pending());
}

// A stop (an eviction) cancels the read that waits and every later one before it starts:
// "cancelled", never "timeout" or "protocol".
TEST_F(FrameIo, AStoppedDeadlineCancelsTheWaitingReadAndEveryLaterOne) {
    StreamDeadline<ManualTimer> deadline(io.get_executor(), ManualClock::now() + 10s);
    // The header and one payload byte, so the stop arrives in the middle of a frame.
    stream.push(frame_part(0, 4));
    auto waiting = spawn(io, read_frame_with_timeout(stream, deadline));
    drain(io);
    ASSERT_FALSE(waiting->has_value());
    asio::post(io, [&] { deadline.stop(); });  // as the eviction watch does, from its wake
    // Posting only queues the stop; it runs inside the next drain, as a handler on the context.
    ASSERT_FALSE(waiting->has_value());
    drain(io);
    ASSERT_TRUE(waiting->has_value() && !waiting->value().has_value());
    EXPECT_EQ(waiting->value().error(), "cancelled");
    EXPECT_FALSE(stream.read_pending());

    const std::size_t reads = stream.reads_started();
    auto later = spawn(io, read_frame_with_timeout(stream, deadline));
    drain(io);
    ASSERT_TRUE(later->has_value() && !later->value().has_value());
    EXPECT_EQ(later->value().error(), "cancelled");
    // The later call is refused before it touches the stream, so the count of started reads does
    // not move.
    EXPECT_EQ(stream.reads_started(), reads);
    // A stop does not count as the deadline passing, which lets a caller tell the two apart.
    EXPECT_FALSE(deadline.passed());
}

// --- write_frame ----------------------------------------------------------------------------

struct WriteCase {
    const char* name;
    std::size_t payload_size;
    std::size_t write_chunk;   // the most the stream takes per write
    std::size_t expected_calls;
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteFrame : public FrameIo, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteFrame, SendsHeaderAndPayloadAsOneBufferUntilAllIsTaken) {
    const auto& c = GetParam();
    const Bytes payload = counting(c.payload_size);
    // Caps what one write accepts, so the writer has to go on from where the last write stopped.
    stream.write_chunk = c.write_chunk;
    auto result = spawn(io, write_frame(stream, 0x05, payload));
    drain(io);
    ASSERT_TRUE(result->has_value());
    ASSERT_TRUE(result->value().has_value()) << result->value().error().message();
    EXPECT_EQ(stream.written, wire_of(0x05, payload));
    EXPECT_EQ(stream.write_calls, c.expected_calls);
}

// The largest frame is 65535 + 3 = 65538 bytes: four writes of 16384 take 65536, and the last 2
// bytes need a fifth. The 4-byte payload makes 7 single-byte writes. An empty payload still sends
// its header, hence one call. Sending header and payload apart would raise the count of the
// "small" row to 2.
INSTANTIATE_TEST_SUITE_P(
    Sizes, WriteFrame,
    ::testing::Values(WriteCase{"empty", 0, SIZE_MAX, 1}, WriteCase{"small", 40, SIZE_MAX, 1},
                      WriteCase{"largest_in_one_write", 65535, SIZE_MAX, 1},
                      WriteCase{"largest_in_tls_records", 65535, 16384, 5},
                      WriteCase{"byte_at_a_time", 4, 1, 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameIo, WriteOfTheLargestPayloadSendsFFFF) {
    auto result = spawn(io, write_frame(stream, 0x4C, counting(65535)));
    drain(io);
    ASSERT_TRUE(result->has_value() && result->value().has_value());
    ASSERT_GE(stream.written.size(), 3u);
    // The two length bytes after the kind; 65535 is the largest value they can hold.
    EXPECT_EQ(stream.written[1], 0xFF);
    EXPECT_EQ(stream.written[2], 0xFF);
}

TEST_F(FrameIo, WriteRefusesAPayloadOverTheLimitAndWritesNothing) {
    // Cut to 16 bits, these sizes would become 0, 10 and 65535, lengths that look valid. The peer
    // would then read the rest of the payload as further frames.
    for (const std::size_t size : {std::size_t{65536}, std::size_t{65536 + 10}, std::size_t{131071}}) {
        auto result = spawn(io, write_frame(stream, 0x05, Bytes(size, 0x7A)));
        drain(io);
        ASSERT_TRUE(result->has_value());
        ASSERT_FALSE(result->value().has_value()) << size;
        EXPECT_EQ(result->value().error(), FrameError::payload_too_large);
    }
    // All three attempts share this stream, so zero calls covers each of them, including a header
    // sent ahead of the refusal.
    EXPECT_EQ(stream.write_calls, 0u);
    EXPECT_TRUE(stream.written.empty());
}

TEST_F(FrameIo, WriteErrorsComeBack) {
    stream.write_error = asio::error::broken_pipe;
    auto failed = spawn(io, write_frame(stream, 0x05, std::string_view("{}")));
    drain(io);
    ASSERT_TRUE(failed->has_value() && !failed->value().has_value());
    EXPECT_EQ(failed->value().error(), asio::error::broken_pipe);

    // A write that succeeds but takes no bytes makes no progress, so a loop that waits for the
    // whole frame to be taken would never end. It is reported as an error instead.
    stream.write_takes_nothing = true;
    auto zero = spawn(io, write_frame(stream, 0x05, std::string_view("{}")));
    drain(io);
    ASSERT_TRUE(zero->has_value() && !zero->value().has_value());
    EXPECT_EQ(zero->value().error(), FrameError::write_zero);
}

// A write under a deadline: it sends the frame; a phone that takes nothing is cut off when
// the deadline passes (the deadline tells that it passed); after a stop none starts.
TEST_F(FrameIo, AWriteUnderADeadlineSendsEndsAtItOrDoesNotStart) {
    const std::vector<std::uint8_t> payload{1, 2, 3};
    {
        StreamDeadline<ManualTimer> deadline(io.get_executor(), ManualClock::now() + 2s);
        auto sent = spawn(io, write_frame_with_timeout(stream, deadline, 7, payload));
        drain(io);
        ASSERT_TRUE(sent->has_value() && sent->value().has_value());
        EXPECT_EQ(stream.written, *encode_frame(7, payload));
    }
    // Cleared so that the check for an empty buffer below sees only what the stalled write sent.
    stream.written.clear();
    stream.write_stalls = true;
    {
        StreamDeadline<ManualTimer> deadline(io.get_executor(), ManualClock::now() + 2s);
        auto sent = spawn(io, write_frame_with_timeout(stream, deadline, 7, payload));
        drain(io);
        ManualClock::advance(1999ms);
        drain(io);
        ASSERT_FALSE(sent->has_value());
        ManualClock::advance(1ms);
        drain(io);
        ASSERT_TRUE(sent->has_value() && !sent->value().has_value());
        // A write that ran out of time and one that was stopped give the same error code. Only
        // deadline.passed() separates them: true here, false in the block below.
        EXPECT_EQ(sent->value().error(), asio::error::operation_aborted);
        EXPECT_TRUE(deadline.passed());
        EXPECT_TRUE(stream.written.empty());
    }
    {
        StreamDeadline<ManualTimer> deadline(io.get_executor(), ManualClock::now() + 2s);
        deadline.stop();
        // The count is taken after the stop, so an equal count later proves that the write never
        // reached the stream.
        const std::size_t calls = stream.write_calls;
        auto sent = spawn(io, write_frame_with_timeout(stream, deadline, 7, payload));
        drain(io);
        ASSERT_TRUE(sent->has_value() && !sent->value().has_value());
        EXPECT_EQ(sent->value().error(), asio::error::operation_aborted);
        EXPECT_EQ(stream.write_calls, calls);
        EXPECT_FALSE(deadline.passed());
    }
}

TEST_F(FrameIo, WriteOfTextSendsItsBytes) {
    auto result = spawn(io, write_frame(stream, 0x02, std::string_view(R"({"v":3})")));
    drain(io);
    ASSERT_TRUE(result->has_value() && result->value().has_value());
    // The text has 7 characters, sent as the length 00 07 with the high byte first. No terminating
    // zero follows.
    EXPECT_EQ(stream.written, (Bytes{0x02, 0x00, 0x07, '{', '"', 'v', '"', ':', '3', '}'}));
}

}  // namespace
// Frames that go out together: one write of the same bytes that writing each frame alone
// puts on the wire, in order; a payload over the limit refuses the whole write.
struct FramesCase {
    const char* name;
    std::vector<std::pair<std::uint8_t, std::size_t>> frames;  // kind, payload size
};
void PrintTo(const FramesCase& c, std::ostream* os) { *os << c.name; }

// Declared after the unnamed namespace closes, so this name has external linkage and must not
// clash with another in mirevo. The helpers above can still be used here without a qualifier.
class WriteFrames : public FrameIo, public ::testing::WithParamInterface<FramesCase> {};

TEST_P(WriteFrames, SendsTheSameBytesAsOneFrameAtATimeInOneWrite) {
    const auto& c = GetParam();
    std::vector<Bytes> payloads;
    // All payloads are built before the first frame is made from them, so this vector no longer
    // grows and moves its elements once frames are being filled.
    for (const auto& [kind, size] : c.frames) payloads.push_back(counting(size));
    std::vector<OutgoingFrame> frames;
    Bytes one_by_one;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        frames.push_back({c.frames[i].first, payloads[i]});
        const Bytes wire = wire_of(c.frames[i].first, payloads[i]);
        one_by_one.insert(one_by_one.end(), wire.begin(), wire.end());
    }
    EXPECT_EQ(encode_frames(frames).value(), one_by_one);

    StreamDeadline<ManualTimer> deadline(io.get_executor(), ManualClock::now() + 2s);
    auto sent = spawn(io, write_frames_with_timeout(stream, deadline, frames));
    // Emptied before the context runs, so the write can succeed only if it does not depend on the
    // caller's list. The payload bytes stay alive in `payloads` until the test ends.
    frames.clear();  // copied by the call
    drain(io);
    ASSERT_TRUE(sent->has_value() && sent->value().has_value());
    EXPECT_EQ(stream.written, one_by_one);
    // One call for the whole list, where writing frame by frame would take one for each.
    EXPECT_EQ(stream.write_calls, 1u);
}

// 16381 + 3 = 16384 bytes fill one TLS record exactly, so the second frame starts right after that
// boundary, and the two still go out in one write.
INSTANTIATE_TEST_SUITE_P(
    Lists, WriteFrames,
    ::testing::Values(FramesCase{"one", {{0x12, 40}}}, FramesCase{"status_and_motion_offer", {{0x12, 120}, {0x20, 30}}},
                      FramesCase{"with_an_empty_payload", {{0x14, 0}, {0x15, 2}, {0x16, 0}}},
                      FramesCase{"a_full_record_then_small", {{0x05, 16381}, {0x06, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameIo, FramesWithOnePayloadOverTheLimitWriteNothing) {
    const Bytes small = counting(3);
    // One byte over the largest length that the header can carry.
    const Bytes large(65536, 0x7A);
    // The valid frame comes first, so a writer that encoded and sent as it went would already have
    // put it on the wire before meeting the large one.
    const std::vector<OutgoingFrame> frames{{1, small}, {2, large}};
    EXPECT_EQ(encode_frames(frames).error(), FrameError::payload_too_large);
    StreamDeadline<ManualTimer> deadline(io.get_executor(), ManualClock::now() + 2s);
    auto sent = spawn(io, write_frames_with_timeout(stream, deadline, frames));
    drain(io);
    ASSERT_TRUE(sent->has_value() && !sent->value().has_value());
    EXPECT_EQ(sent->value().error(), FrameError::payload_too_large);
    EXPECT_EQ(stream.write_calls, 0u);
}

}  // namespace mirevo
