// The link's frames over a real socketpair: cut anywhere, several in one read, too long,
// not JSON, a peer that ends inside a frame, a frame larger than the socket's buffer.
#include "app/shell/frame_link.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/glib_loop.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;

// Two connected ends. A test moves an end into a FrameLink, which then owns that descriptor, or
// keeps it as a raw peer that writes bytes and closes with reset().
struct Pair {
    platform::UniqueFd a;
    platform::UniqueFd b;
};

Pair socket_pair() {
    int fds[2] = {-1, -1};
    // A stream socket keeps no message boundaries, so one read may return part of a frame or
    // several frames at once.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

using test::run_until;

// Builds the four length bytes of a frame, highest byte first: 9 becomes 00 00 00 09. Made by hand
// because the tests need lengths that encode_frame refuses, or that the text after them does not
// match.
std::string header(std::uint32_t size) {
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((size >> shift) & 0xff));
    return bytes;
}

// For short byte strings only: nothing in the test reads the other end during the call, and a
// blocking write that fills the socket would hang. A failed ASSERT here leaves this helper, not
// the test that called it.
void write_all(int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// What one end of a link has been given.
struct Received {
    std::vector<nlohmann::json> frames;
    // Empty until the link reports its end, so a test can tell "still running" from any reason.
    std::optional<std::string> ended;
    // Both handlers keep a pointer to this object, so it must stay in place for as long as the
    // link can call them. The tests declare it before the link, which is therefore destroyed
    // first.
    FrameLink::Handlers handlers() {
        return {[this](nlohmann::json frame) { frames.push_back(std::move(frame)); },
                [this](const std::string& reason) { ended = reason; }};
    }
};

TEST(FrameDecoder, CutsTheStreamIntoFramesWhereverItIsCut) {
    // An object, an empty array, and text whose characters take two and three bytes: the length
    // counts bytes, not characters.
    const std::string stream = *encode_frame({{"t", "show"}, {"w", "main"}}) + *encode_frame(nlohmann::json::array()) +
                               *encode_frame({{"text", "é \xe2\x80\x94 <&>"}});
    // Steps of 1 and 3 bytes cut inside the four length bytes, and a step of 1 also cuts inside
    // the multi-byte characters. The last size hands over all three frames in one call.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE(chunk);
        FrameDecoder decoder;
        std::vector<nlohmann::json> frames;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            // One call returns the frames its bytes complete, often none. At the end of the stream
            // substr gives what is left, which may be shorter than the chunk.
            auto got = decoder.feed(std::string_view(stream).substr(at, chunk));
            ASSERT_TRUE(got.has_value()) << got.error();
            for (auto& frame : *got) frames.push_back(std::move(frame));
        }
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0]["w"], "main");
        EXPECT_TRUE(frames[1].is_array());
        EXPECT_EQ(frames[2]["text"], "é \xe2\x80\x94 <&>");
        EXPECT_FALSE(decoder.mid_frame());
    }
}

TEST(FrameDecoder, ABadFrameEndsTheStreamForGood) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string says;
    };
    // The first two hold a length and no text, so the refusal has to come from the length alone,
    // without waiting for the rest. A length of 0 is within the bound but empty text is no JSON
    // value, and "1 2 " fills its four bytes with two values where one is allowed.
    const Case cases[] = {
        {"over the bound", header(static_cast<std::uint32_t>(frame_limit + 1)), "over the bound"},
        {"largest length", header(0xffffffffu), "over the bound"},
        {"not JSON", header(5) + "{nope", "not JSON"},
        {"empty", header(0), "not JSON"},
        {"two values", header(4) + "1 2 ", "not JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder decoder;
        auto got = decoder.feed(c.bytes);
        ASSERT_FALSE(got.has_value());
        EXPECT_NE(got.error().find(c.says), std::string::npos) << got.error();
        // Nothing after it is read, a good frame included.
        auto after = decoder.feed(*encode_frame(1));
        ASSERT_FALSE(after.has_value());
        EXPECT_EQ(after.error(), got.error());
    }
}

TEST(FrameDecoder, AFrameAtTheBoundIsTakenAndAValueOverItIsNotEncoded) {
    const std::string text(frame_limit - 2, 'x');  // with its quotes: exactly the bound
    auto frame = encode_frame(text);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    FrameDecoder decoder;
    auto got = decoder.feed(*frame);
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().get<std::string>().size(), text.size());

    // With its two quotes the encoded text is frame_limit + 2 bytes: the bound is on the JSON
    // text, not on the string's own size.
    auto over = encode_frame(std::string(frame_limit, 'x'));
    ASSERT_FALSE(over.has_value());
    EXPECT_NE(over.error().find("over the bound"), std::string::npos) << over.error();
}

TEST(FrameLink, FramesArriveInOrderAndOneLargerThanTheSocketsBufferIsQueued) {
    Pair pair = socket_pair();
    Received one;
    Received other;
    FrameLink sender(std::move(pair.a), one.handlers());
    FrameLink receiver(std::move(pair.b), other.handlers());
    // 4 MiB, which must also stay within frame_limit, or the send below would be refused instead
    // of queued.
    const std::string large(4 << 20, 'y');  // far over a socket's buffer
    // True means the link has taken the frame, not that the peer has it. The third frame has to
    // wait behind the large one, or the order would break.
    EXPECT_TRUE(sender.send({{"n", 1}}));
    EXPECT_TRUE(sender.send({{"large", large}}));
    EXPECT_TRUE(sender.send({{"n", 3}}));
    EXPECT_GT(sender.queued(), 0u);  // what the socket did not take waits
    ASSERT_TRUE(run_until([&] { return other.frames.size() == 3; }));
    EXPECT_EQ(other.frames[0]["n"], 1);
    EXPECT_EQ(other.frames[1]["large"].get<std::string>().size(), large.size());
    EXPECT_EQ(other.frames[2]["n"], 3);
    EXPECT_EQ(sender.queued(), 0u);
    EXPECT_FALSE(one.ended);
    EXPECT_FALSE(other.ended);
}

TEST(FrameLink, APeerThatEndsSaysHowAndTheLinkTakesNoMore) {
    struct Case {
        const char* name;
        std::string bytes;  // written by the peer before it closes
        std::string says;
        std::size_t frames;
    };
    // The count is of good frames handed over before the end. A whole frame ahead of a cut one
    // still arrives (1), while a good frame behind a bad one does not (0 in the last case). Two of
    // the four length bytes already count as being inside a frame.
    const Case cases[] = {
        {"between frames", *encode_frame(1), "closed the link", 1},
        {"inside a frame's length", *encode_frame(1) + header(9).substr(0, 2), "inside a frame", 1},
        {"inside a frame's text", header(9) + "[1,2", "inside a frame", 0},
        {"over the bound", header(static_cast<std::uint32_t>(frame_limit) + 1) + "xx", "over the bound", 0},
        {"not JSON", header(3) + "{{{" + *encode_frame(2), "not JSON", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair = socket_pair();
        Received got;
        FrameLink link(std::move(pair.a), got.handlers());
        // The bytes and the close are both there before the loop runs, so the link must read what
        // was written before it reports that the peer has gone.
        write_all(pair.b.get(), c.bytes);
        pair.b.reset();
        ASSERT_TRUE(run_until([&] { return got.ended.has_value(); }));
        EXPECT_NE(got.ended->find(c.says), std::string::npos) << *got.ended;
        EXPECT_EQ(got.frames.size(), c.frames);
        EXPECT_FALSE(link.open());
        EXPECT_FALSE(link.send(1));
    }
}

TEST(FrameLink, AValueTooLongEndsTheLinkFromTheLoop) {
    Pair pair = socket_pair();
    Received got;
    FrameLink link(std::move(pair.a), got.handlers());
    // The quotes take the text over the bound. The sender learns of it from the result at once,
    // while the handler hears of it on a later turn of the loop.
    EXPECT_FALSE(link.send(std::string(frame_limit, 'z')));
    EXPECT_FALSE(got.ended);  // not inside the sender's own call
    ASSERT_TRUE(run_until([&] { return got.ended.has_value(); }));
    EXPECT_NE(got.ended->find("over the bound"), std::string::npos) << *got.ended;
}

TEST(FrameLink, AHandlerMayDestroyItsLink) {
    Pair pair = socket_pair();
    std::vector<int> seen;
    std::unique_ptr<FrameLink> link;
    // The handler reaches the link through the variable, so it destroys the link while the link is
    // still calling it. After that call the link may not touch its own members.
    link = std::make_unique<FrameLink>(std::move(pair.a),
                                       FrameLink::Handlers{[&](nlohmann::json frame) {
                                                               seen.push_back(frame.get<int>());
                                                               link.reset();
                                                           },
                                                           [](const std::string&) { FAIL() << "ended"; }});
    // Both frames are written before the loop runs, so one read can bring in both. The second must
    // be dropped with the link even if it was already read.
    write_all(pair.b.get(), *encode_frame(1) + *encode_frame(2));
    ASSERT_TRUE(run_until([&] { return link == nullptr; }));
    // A few turns that do not block, to let a source that was left behind deliver the second frame
    // or an end, if there is one.
    for (int i = 0; i < 5; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(seen, std::vector<int>{1});
}

TEST(FrameLink, WaitFrameHandsBackTheFirstAndTheLoopGetsTheRest) {
    Pair pair = socket_pair();
    Received got;
    FrameLink link(std::move(pair.a), got.handlers());
    // Running out of time is an error for this call only: the same link goes on to receive the
    // frames below.
    auto none = link.wait_frame(20ms);
    ASSERT_FALSE(none.has_value());
    EXPECT_NE(none.error().find("in time"), std::string::npos) << none.error();

    write_all(pair.b.get(), *encode_frame("hello") + *encode_frame(2) + *encode_frame(3));
    pair.b.reset();
    // The read that brings "hello" may also bring the frames behind it. Those are kept for the
    // loop and not handed to the handler from inside this call.
    auto first = link.wait_frame(2s);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, "hello");
    EXPECT_TRUE(got.frames.empty());
    // The rest, and then the end, in order from the loop.
    ASSERT_TRUE(run_until([&] { return got.ended.has_value(); }));
    ASSERT_EQ(got.frames.size(), 2u);
    EXPECT_EQ(got.frames[0], 2);
    EXPECT_EQ(got.frames[1], 3);
}

TEST(FrameLink, WaitFrameOnALinkWhosePeerHasGoneSaysSo) {
    Pair pair = socket_pair();
    Received got;
    FrameLink link(std::move(pair.a), got.handlers());
    write_all(pair.b.get(), header(10) + "[1");
    pair.b.reset();
    // The close ends the wait with the reason for the end, not with a timeout, and the link is
    // closed without a turn of the loop.
    auto first = link.wait_frame(2s);
    ASSERT_FALSE(first.has_value());
    EXPECT_NE(first.error().find("inside a frame"), std::string::npos) << first.error();
    EXPECT_FALSE(link.open());
}

}  // namespace
}  // namespace mirevo
