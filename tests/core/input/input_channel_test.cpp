/*
 * Drives an input channel from both ends and checks the places that queued messages take: sending
 * a message counts it on its session's gate, and taking it off the queue gives that place back.
 * The fixture holds one channel and one gate, so a test sends through channel.sender, compares
 * gate->queued() with channel.receiver.pending(), then receives. Assigning an empty InputSender or
 * InputReceiver over an end drops it, which is how the closing tests work. Threaded tests then
 * race senders against each other and against the receiver, and the last group covers the single
 * reply that a Sync message carries back to its waiter.
 */
#include "core/input/input_channel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace mirevo {
namespace {

using namespace std::chrono_literals;

// A long wait for things that must happen: it only runs out when the code under test is broken.
constexpr auto must_happen = 10s;

// The tag lands in the second byte, where report_tag() reads it back, so a test can tell one
// report from another. The message shares ownership of the gate; passing null builds a counted
// message without a gate, which sending rejects with a throw.
InputMessage report(std::shared_ptr<SessionInput> gate, std::uint8_t tag = 0) {
    return {InputMessage::Report{{2, tag, 0, 0, 0, 0}, std::move(gate)}};
}
InputMessage motion(std::shared_ptr<SessionInput> gate) {
    return {InputMessage::Motion{{MotionSample{1, {}}}, MotionTransport::Udp, std::move(gate)}};
}
InputMessage text(std::shared_ptr<SessionInput> gate, std::string value = "hi") {
    return {InputMessage::Text{std::move(value), std::move(gate)}};
}
// The callback just answers true, so queueing this message in a test changes no real keyboard
// layout.
InputMessage layout(std::shared_ptr<SessionInput> gate) {
    return {InputMessage::Layout{[](const std::string&) { return true; }, "de-DE", std::move(gate)}};
}

// The makers above as plain one-argument functions, for tables.
using MakeMessage = InputMessage (*)(std::shared_ptr<SessionInput>);
// report() and text() have a second parameter, and its default is not part of the function's type,
// so neither converts to MakeMessage. These captureless lambdas do; motion and layout take the
// gate alone and go into the tables directly.
constexpr MakeMessage make_report = [](std::shared_ptr<SessionInput> g) { return report(std::move(g)); };
constexpr MakeMessage make_text = [](std::shared_ptr<SessionInput> g) { return text(std::move(g)); };

// The tag byte of a Report sent by report().
std::uint8_t report_tag(const InputMessage& message) { return std::get<InputMessage::Report>(message.value).bytes[1]; }

// GoogleTest builds a new fixture object for each test, so counts and queue start empty and no
// test depends on what another left behind.
class InputChannelTest : public testing::Test {
protected:
    InputChannel channel = make_input_channel();
    // The SessionEnded{7} messages below carry this same number. The fixture keeps its own
    // reference, so the count can still be read after the queued messages are gone.
    std::shared_ptr<SessionInput> gate = std::make_shared<SessionInput>(7);
};

// --- The per-session limits.

struct LimitCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and made of letters
    // and digits.
    std::string name;
    std::uint64_t limit;
    // A function rather than a ready message, because sending moves the message away and the test
    // needs a new one for each send.
    MakeMessage make;
};

// InputChannelTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class SessionLimit : public InputChannelTest, public testing::WithParamInterface<LimitCase> {};

// With a limit of 128, sends 1 to 128 go in, the 129th is refused as Full with the count still at
// 128, one receive brings it down to 127, and the next send is taken.
TEST_P(SessionLimit, RefusesOnceLimitWaitsAndTakesAgainAfterOneLeaves) {
    const auto& [name, limit, make] = GetParam();
    for (std::uint64_t i = 0; i < limit; ++i) {
        ASSERT_TRUE(channel.sender.try_send(make(gate), limit).has_value()) << "message " << i + 1;
    }
    EXPECT_EQ(gate->queued(), limit);

    const auto refused = channel.sender.try_send(make(gate), limit);
    // An ASSERT, because calling error() on a result that holds success is undefined.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SendError::Full);
    EXPECT_EQ(gate->queued(), limit) << "a refused message is not counted";
    EXPECT_EQ(channel.receiver.pending(), limit) << "a refused message is not queued";

    ASSERT_TRUE(channel.receiver.try_receive().has_value());
    EXPECT_EQ(gate->queued(), limit - 1) << "taking a message off gives its place back";
    EXPECT_TRUE(channel.sender.try_send(make(gate), limit).has_value());
}

INSTANTIATE_TEST_SUITE_P(Limits, SessionLimit,
                         testing::Values(LimitCase{"SessionReports", session_input_limit, make_report},
                                         LimitCase{"SessionText", session_input_limit, make_text},
                                         LimitCase{"SessionLayout", session_input_limit, layout},
                                         LimitCase{"MotionDatagrams", motion_datagram_input_limit, motion}),
                         [](const auto& info) { return info.param.name; });

// Some tests below write 128 and 256 as plain numbers, so they rely on these two values.
TEST_F(InputChannelTest, LimitsAre256ForSessionInputAnd128ForMotionDatagrams) {
    EXPECT_EQ(session_input_limit, 256u);
    EXPECT_EQ(motion_datagram_input_limit, 128u);
}

// Both limits are compared with the same count; they are not separate quotas. 128 reports
// therefore shut out a motion message although no motion is queued yet, while 128 more texts still
// fit before the count reaches 256.
TEST_F(InputChannelTest, MotionDatagramsStopAt128WhileTheSessionsOwnInputGoesOnTo256) {
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(channel.sender.try_send(report(gate), session_input_limit));
    EXPECT_EQ(channel.sender.try_send(motion(gate), motion_datagram_input_limit).error(), SendError::Full);
    for (int i = 128; i < 256; ++i) ASSERT_TRUE(channel.sender.try_send(text(gate), session_input_limit));
    EXPECT_EQ(channel.sender.try_send(report(gate), session_input_limit).error(), SendError::Full);
    EXPECT_EQ(gate->queued(), 256u);
}

// The count belongs to the gate, not to the channel: 256 waiting messages of one session leave the
// other session's first message unaffected, though both share one queue.
TEST_F(InputChannelTest, EachSessionHasItsOwnCount) {
    auto other = std::make_shared<SessionInput>(8);
    for (std::uint64_t i = 0; i < session_input_limit; ++i) ASSERT_TRUE(channel.sender.try_send(report(gate), 256));
    EXPECT_TRUE(channel.sender.try_send(report(other), session_input_limit).has_value());
    EXPECT_EQ(other->queued(), 1u);
}

// A limit of 0 leaves no place for a counted message even on an empty gate, so success here shows
// that the limit is not applied to these two kinds. They do take room in the queue: pending is 256
// + 2 = 258 while the gate stays at 256.
TEST_F(InputChannelTest, SessionEndedAndSyncAreNeverCountedOrRefused) {
    for (std::uint64_t i = 0; i < session_input_limit; ++i) ASSERT_TRUE(channel.sender.try_send(report(gate), 256));
    auto [reply, wait] = make_reply_channel();
    EXPECT_TRUE(channel.sender.try_send({InputMessage::SessionEnded{7}}, 0).has_value());
    EXPECT_TRUE(channel.sender.try_send({InputMessage::Sync{std::move(reply)}}, 0).has_value());
    EXPECT_EQ(gate->queued(), session_input_limit);
    EXPECT_EQ(channel.receiver.pending(), session_input_limit + 2);
}

// Receiving takes one off the gate without knowing how the message was sent. If send() skipped the
// count, that receive would lower a number that had not been raised.
TEST_F(InputChannelTest, UnlimitedSendStillCountsSoThatReceivingBalancesIt) {
    ASSERT_TRUE(channel.sender.send(report(gate)).has_value());
    EXPECT_EQ(gate->queued(), 1u);
    ASSERT_TRUE(channel.receiver.try_receive().has_value());
    EXPECT_EQ(gate->queued(), 0u);
}

// A missing gate is a caller's mistake and throws, unlike Full and Closed, which come back as
// results. Nothing is pending afterwards, so the check runs before the message is queued.
TEST_F(InputChannelTest, CountedMessageWithoutGateIsABrokenInvariant) {
    EXPECT_THROW((void)channel.sender.try_send(report(nullptr), session_input_limit), std::invalid_argument);
    EXPECT_THROW((void)channel.sender.send(text(nullptr)), std::invalid_argument);
    EXPECT_EQ(channel.receiver.pending(), 0u);
}

TEST_F(InputChannelTest, GateSetAfterBuildingTheMessageIsTheOneCounted) {
    InputMessage message{InputMessage::Text{"x", nullptr}};
    message.set_session_input(gate);
    EXPECT_EQ(message.session_input(), gate.get());
    ASSERT_TRUE(channel.sender.try_send(std::move(message), session_input_limit).has_value());
    EXPECT_EQ(gate->queued(), 1u);

    // SessionEnded has no place for a gate, so setting one has no effect and reading it back gives
    // null.
    InputMessage ended{InputMessage::SessionEnded{7}};
    ended.set_session_input(gate);
    EXPECT_EQ(ended.session_input(), nullptr);
}

// --- Several messages at once (the motion datagrams of one read).

// The tag byte of each message still waiting, in order.
std::vector<std::uint8_t> waiting_tags(InputReceiver& receiver) {
    // Draining also gives the places back, which callers use to check that the counts return to 0.
    // The queue must hold nothing but reports, since report_tag() throws on another kind.
    std::vector<std::uint8_t> tags;
    while (auto message = receiver.try_receive()) tags.push_back(report_tag(*message));
    return tags;
}

TEST_F(InputChannelTest, SendingAllAtOnceAnswersEachAsSendingOneByOneWould) {
    // Two sessions, one with a single place left under a limit of 3: its first message
    // gets the place and its second is refused, while the other session's go in; what is
    // queued keeps the order of the batch.
    auto other = std::make_shared<SessionInput>(8);
    ASSERT_TRUE(channel.sender.try_send(report(gate, 1), 3));
    ASSERT_TRUE(channel.sender.try_send(report(gate, 2), 3));
    std::vector<InputMessage> batch;
    batch.push_back(report(gate, 3));
    batch.push_back(report(other, 4));
    batch.push_back(report(gate, 5));
    batch.push_back(report(other, 6));
    // One slot per message, in batch order. A default std::expected<void, ...> holds success, so a
    // slot that was left unwritten would look like an accepted message.
    std::vector<std::expected<void, SendError>> results(batch.size());
    // The gate starts at 2: tag 3 takes it to 3, tag 4 takes the other session to 1, tag 5 finds 3
    // of 3 places used, and tag 6 takes the other session to 2.
    channel.sender.try_send_all(batch, 3, results);

    ASSERT_TRUE(results[0].has_value());
    ASSERT_TRUE(results[1].has_value());
    ASSERT_FALSE(results[2].has_value());
    EXPECT_EQ(results[2].error(), SendError::Full);
    EXPECT_TRUE(results[3].has_value());
    EXPECT_EQ(gate->queued(), 3u);
    EXPECT_EQ(other->queued(), 2u);
    // The refused message stays with the caller, with its gate.
    EXPECT_EQ(batch[2].session_input(), gate.get());
    EXPECT_EQ(waiting_tags(channel.receiver), (std::vector<std::uint8_t>{1, 2, 3, 4, 6}));
    EXPECT_EQ(gate->queued(), 0u);
    EXPECT_EQ(other->queued(), 0u);
}

TEST_F(InputChannelTest, SendingAllAtOnceToAGoneReceiverGivesEveryCountBack) {
    channel.receiver = InputReceiver();
    std::vector<InputMessage> batch;
    for (std::uint8_t i = 0; i < 3; ++i) batch.push_back(report(gate, i));
    std::vector<std::expected<void, SendError>> results(batch.size());
    channel.sender.try_send_all(batch, session_input_limit, results);
    // The slots began as success, so finding Closed in them shows that the batch send wrote an
    // answer for each message.
    for (const auto& result : results) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), SendError::Closed);
    }
    EXPECT_EQ(gate->queued(), 0u);
}

TEST_F(InputChannelTest, SendingAllAtOnceWithAMessageWithoutItsGateGivesTheCountsTakenBack) {
    // The gateless message comes after two that were already counted (one refused as
    // full in between): the throw leaves every count as it was and queues nothing.
    auto other = std::make_shared<SessionInput>(8);
    ASSERT_TRUE(channel.sender.try_send(report(other, 1), 1));
    std::vector<InputMessage> batch;
    batch.push_back(report(gate, 2));
    batch.push_back(report(other, 3));
    batch.push_back(text(gate));
    batch.push_back(report(nullptr, 4));
    batch.push_back(report(gate, 5));
    std::vector<std::expected<void, SendError>> results(batch.size());
    // Under a limit of 1, tag 2 takes the gate's single place, and the throw has to bring the gate
    // back to 0. The other session keeps its 1, because tag 1 is still queued and holds that
    // place.
    EXPECT_THROW(channel.sender.try_send_all(batch, 1, results), std::invalid_argument);
    EXPECT_EQ(gate->queued(), 0u);
    EXPECT_EQ(other->queued(), 1u);
    // Messages ahead of the gateless one must not have slipped into the queue either, so the batch
    // is queued after the whole of it has been checked.
    EXPECT_EQ(waiting_tags(channel.receiver), (std::vector<std::uint8_t>{1}));
    // The gate still takes its full limit afterwards.
    ASSERT_TRUE(channel.sender.try_send(report(gate, 6), 1));
    EXPECT_FALSE(channel.sender.try_send(report(gate, 7), 1));
}

TEST_F(InputChannelTest, SendingAllAtOnceWakesABlockedReceiverWithTheWholeBatch) {
    // Declared before the thread, so it outlives it: the jthread joins in its destructor, which
    // runs first.
    std::promise<std::vector<std::uint8_t>> received;
    std::jthread receiver([&] {
        std::vector<std::uint8_t> tags;
        // Just the first receive waits; the rest are taken without waiting. If the batch were
        // queued one message at a time, a receiver woken by the first could find the queue empty
        // again and report too few tags.
        auto first = channel.receiver.receive_for(must_happen);
        if (first) tags.push_back(report_tag(*first));
        for (auto& tag : waiting_tags(channel.receiver)) tags.push_back(tag);
        received.set_value(tags);
    });
    std::this_thread::sleep_for(20ms);  // most likely blocked by now; the outcome is the same either way
    std::vector<InputMessage> batch;
    for (std::uint8_t i = 0; i < 3; ++i) batch.push_back(report(gate, i));
    std::vector<std::expected<void, SendError>> results(batch.size());
    channel.sender.try_send_all(batch, session_input_limit, results);
    auto tags = received.get_future();
    // Checked before get(), which would otherwise block without a time limit.
    ASSERT_EQ(tags.wait_for(must_happen), std::future_status::ready);
    EXPECT_EQ(tags.get(), (std::vector<std::uint8_t>{0, 1, 2}));
}

// --- The active flag and the count, touched from several threads at once.

TEST(SessionInputTest, StartsActiveWithNothingQueuedAndDeactivatesForGood) {
    SessionInput gate(3);
    EXPECT_EQ(gate.session_number(), 3u);
    EXPECT_EQ(gate.queued(), 0u);
    EXPECT_TRUE(gate.active());
    gate.deactivate();
    EXPECT_FALSE(gate.active());
    // active_flag() hands out the atomic itself, which has to agree with active().
    EXPECT_FALSE(gate.active_flag().load());
    // A second call leaves the flag off; it does not toggle.
    gate.deactivate();
    EXPECT_FALSE(gate.active());
}

// The channel does not filter by the active flag. Whoever receives has to look at
// session_input()->active() and decide, and the messages must still be taken off so that their
// places come back.
TEST_F(InputChannelTest, MessagesOfAnEndedSessionStillArriveAndGiveTheirPlacesBack) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(channel.sender.try_send(report(gate), session_input_limit));
    gate->deactivate();
    ASSERT_TRUE(channel.sender.send({InputMessage::SessionEnded{7}}));
    for (int i = 0; i < 3; ++i) {
        auto message = channel.receiver.try_receive();
        ASSERT_TRUE(message.has_value());
        EXPECT_FALSE(message->session_input()->active());
    }
    // Already 0 with SessionEnded still waiting, because that kind takes no place.
    EXPECT_EQ(gate->queued(), 0u);
    EXPECT_EQ(channel.receiver.try_receive()->tag(), InputMessageTag::SessionEnded);
}

// The two session threads make 800 attempts between them, enough to fill 256 places whatever the
// motion threads manage, so the total is exact. Motion can get at most 128, since it is taken only
// while the shared count is below 128.
TEST_F(InputChannelTest, ConcurrentSendersNeverPassTheLimitTogether) {
    // Two TLS-like senders with the session limit and two datagram-like senders with the
    // motion limit hammer one gate while nothing is received: exactly 256 get in, and a
    // motion sender's check never makes a session sender see a count that was not there.
    constexpr int per_thread = 400;
    std::atomic<int> session_accepted{0}, motion_accepted{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread owns a copy of the sender, and t is copied because the loop goes on changing
        // it.
        threads.emplace_back([&, t, sender = channel.sender] {
            const bool datagrams = t >= 2;
            for (int i = 0; i < per_thread; ++i) {
                if (datagrams) {
                    if (sender.try_send(motion(gate), motion_datagram_input_limit)) ++motion_accepted;
                } else {
                    if (sender.try_send(report(gate), session_input_limit)) ++session_accepted;
                }
            }
        });
    }
    // Destroying the jthreads joins them, so the totals below are read after the last send.
    threads.clear();
    EXPECT_EQ(session_accepted + motion_accepted, 256);
    EXPECT_LE(motion_accepted.load(), 128);
    EXPECT_EQ(gate->queued(), 256u);
    EXPECT_EQ(channel.receiver.pending(), 256u);
}

// This guards against raising the count first and lowering it again on refusal. At 255, such a
// refused datagram would show 256 for a moment, and the session's own send in that moment would be
// turned away.
TEST_F(InputChannelTest, RefusedDatagramsNeverCostTheSessionItsLastPlace) {
    // The session sits one below its limit while datagrams, all over theirs, keep being
    // refused: its own next message must always get in.
    for (std::uint64_t i = 0; i + 1 < session_input_limit; ++i) {
        ASSERT_TRUE(channel.sender.try_send(report(gate), session_input_limit));
    }
    std::atomic<bool> stop{false};
    std::vector<std::jthread> datagrams;
    for (int t = 0; t < 2; ++t) {
        datagrams.emplace_back([&, sender = channel.sender] {
            while (!stop) (void)sender.try_send(motion(gate), motion_datagram_input_limit);
        });
    }
    int refused = 0;
    for (int round = 0; round < 5000; ++round) {
        // An accepted report is balanced by one receive, so each round starts again from 255.
        if (!channel.sender.try_send(report(gate), session_input_limit)) ++refused;
        else (void)channel.receiver.try_receive();
    }
    // Must come before clear(), which joins threads that loop until they see this flag.
    stop = true;
    datagrams.clear();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(gate->queued(), session_input_limit - 1);
}

// --- Order, blocking and closing.

TEST_F(InputChannelTest, DeliversInSendingOrderAcrossKinds) {
    // Counted and uncounted kinds, sent through both try_send() and send(), have to share one
    // queue; a separate path for control messages would let SessionEnded overtake input sent
    // before it.
    auto [reply, wait] = make_reply_channel();
    ASSERT_TRUE(channel.sender.try_send(report(gate, 1), session_input_limit));
    ASSERT_TRUE(channel.sender.try_send(text(gate), session_input_limit));
    ASSERT_TRUE(channel.sender.try_send(motion(gate), motion_datagram_input_limit));
    ASSERT_TRUE(channel.sender.try_send(layout(gate), session_input_limit));
    ASSERT_TRUE(channel.sender.send({InputMessage::SessionEnded{7}}));
    ASSERT_TRUE(channel.sender.send({InputMessage::Sync{std::move(reply)}}));

    std::vector<InputMessageTag> tags;
    while (auto message = channel.receiver.try_receive()) tags.push_back(message->tag());
    EXPECT_THAT(tags, testing::ElementsAre(InputMessageTag::Report, InputMessageTag::Text, InputMessageTag::Motion,
                                           InputMessageTag::Layout, InputMessageTag::SessionEnded,
                                           InputMessageTag::Sync));
}

TEST_F(InputChannelTest, ReceiveBlocksUntilAMessageArrives) {
    // gate is a member of the fixture, so copying it into the thread takes an init capture.
    std::jthread sender([sender = channel.sender, gate = gate] {
        std::this_thread::sleep_for(20ms);  // lets the receiver block first; not a timing assertion
        (void)sender.try_send(report(gate, 9), session_input_limit);
    });
    auto message = channel.receiver.receive();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(report_tag(*message), 9);
}

// An empty queue with a live sender gives TimedOut even from try_receive(), which does not wait;
// Closed is kept for when nothing more can arrive.
TEST_F(InputChannelTest, ReceiveForTimesOutWhileSendersLive) {
    EXPECT_EQ(channel.receiver.receive_for(1ms).error(), ReceiveError::TimedOut);
    EXPECT_EQ(channel.receiver.try_receive().error(), ReceiveError::TimedOut);
}

TEST_F(InputChannelTest, ReceiverDrainsWhatIsQueuedThenEndsWhenEverySenderIsGone) {
    InputSender copy = channel.sender;
    // The moved-from copy is not reset later, so it must no longer count as a sender. If it did,
    // the channel would stay open and the blocking receive() near the end would hang.
    InputSender moved = std::move(copy);
    ASSERT_TRUE(channel.sender.try_send(report(gate, 1), session_input_limit));
    ASSERT_TRUE(moved.try_send(report(gate, 2), session_input_limit));
    channel.sender = InputSender();
    EXPECT_EQ(channel.receiver.try_receive().has_value(), true) << "one sender is left";
    moved = InputSender();

    auto last = channel.receiver.receive();
    ASSERT_TRUE(last.has_value()) << "queued messages outlive their senders";
    EXPECT_EQ(report_tag(*last), 2);
    EXPECT_EQ(channel.receiver.receive().error(), ReceiveError::Closed);
    EXPECT_EQ(channel.receiver.receive_for(must_happen).error(), ReceiveError::Closed);
    EXPECT_EQ(channel.receiver.try_receive().error(), ReceiveError::Closed);
}

TEST_F(InputChannelTest, BlockedReceiverWakesWhenTheLastSenderGoes) {
    // Takes the fixture's own sender, the last one left, so dropping it inside the thread closes
    // the channel while the receiver waits. The lambda is mutable so that it can assign over its
    // capture.
    std::jthread dropper([sender = std::move(channel.sender)]() mutable {
        std::this_thread::sleep_for(20ms);
        sender = InputSender();
    });
    EXPECT_EQ(channel.receiver.receive_for(must_happen).error(), ReceiveError::Closed);
}

TEST_F(InputChannelTest, SendAfterReceiverIsGoneFailsClosedAndGivesTheCountBack) {
    // A report and a Sync are queued before the receiver goes, to show what happens to messages
    // that nobody will take.
    ASSERT_TRUE(channel.sender.try_send(report(gate), session_input_limit));
    auto [reply, wait] = make_reply_channel();
    ASSERT_TRUE(channel.sender.send({InputMessage::Sync{std::move(reply)}}));
    channel.receiver = InputReceiver();

    EXPECT_TRUE(channel.sender.is_closed());
    EXPECT_EQ(wait.wait_for(must_happen), ReplyWait::Closed) << "a Sync dropped with the queue closes its reply";
    // One reference means that just the fixture's own pointer is left.
    EXPECT_EQ(gate.use_count(), 1) << "queued messages are dropped with the receiver";

    struct Case {
        const char* name;
        MakeMessage make;
    };
    for (const Case& c :
         {Case{"report", make_report}, Case{"motion", motion}, Case{"text", make_text}, Case{"layout", layout}}) {
        // Compared with the count just before the send, so the check holds whatever the dropped
        // report left on the gate.
        const std::uint64_t before = gate->queued();
        const auto result = channel.sender.try_send(c.make(gate), session_input_limit);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), SendError::Closed) << c.name;
        EXPECT_EQ(gate->queued(), before) << c.name;
    }
    EXPECT_EQ(channel.sender.send({InputMessage::SessionEnded{7}}).error(), SendError::Closed);
}

TEST(InputSenderTest, UnconnectedSenderIsClosed) {
    InputSender sender;
    EXPECT_TRUE(sender.is_closed());
    EXPECT_EQ(sender.send({InputMessage::SessionEnded{1}}).error(), SendError::Closed);
    // An unconnected receiver answers Closed at once, even from the blocking receive().
    InputReceiver receiver;
    EXPECT_EQ(receiver.receive().error(), ReceiveError::Closed);
}

// 6 senders with 500 messages each make 3000. 500 is above the limit of 256, so a sender can
// finish only if receiving keeps giving places back.
TEST(InputChannelThreads, ManySendersOneReceiverLosesAndReordersNothing) {
    constexpr int senders = 6;
    constexpr int per_sender = 500;
    auto channel = make_input_channel();
    std::vector<std::shared_ptr<SessionInput>> gates;
    // Gate s carries session number s, which the receiving loop uses as its index into next.
    for (int s = 0; s < senders; ++s) gates.push_back(std::make_shared<SessionInput>(s));
    {
        std::vector<std::jthread> threads;
        for (int s = 0; s < senders; ++s) {
            threads.emplace_back([sender = channel.sender, gate = gates[s]] {
                for (int i = 0; i < per_sender; ++i) {
                    // The receiver keeps up, so the limit is only ever reached for a moment
                    // (a channel that never gives places back gives up here instead of hanging).
                    for (int attempt = 0; attempt < 1'000'000; ++attempt) {
                        const auto sent = sender.try_send({InputMessage::Text{std::to_string(i), gate}},
                                                          session_input_limit);
                        // Leaves the retry loop on success or on Closed; Full alone is worth
                        // another attempt.
                        if (sent || sent.error() != SendError::Full) break;
                        std::this_thread::yield();
                    }
                }
            });
        }
        // The threads hold their own copies by now. Keeping this one would leave the channel open,
        // and the receive loop below would not end.
        channel.sender = InputSender();
        // next[s] is the number expected from sender s, so a lost, repeated or reordered text
        // shows as a mismatch. Order between different senders is left open.
        std::vector<int> next(senders, 0);
        int received = 0;
        while (auto message = channel.receiver.receive()) {
            const auto& body = std::get<InputMessage::Text>(message->value);
            const auto s = body.input->session_number();
            EXPECT_EQ(body.text, std::to_string(next[s])) << "sender " << s;
            ++next[s];
            ++received;
        }
        EXPECT_EQ(received, senders * per_sender);
    }
    for (const auto& gate : gates) EXPECT_EQ(gate->queued(), 0u);
}

// --- The one-reply channel of Sync.

TEST(ReplyChannelTest, ReplyArrivesOnce) {
    auto [reply, wait] = make_reply_channel();
    // The first send uses up the reply, so the second reports false and the waiter still sees a
    // single Replied, even with no time to wait.
    EXPECT_TRUE(reply.send());
    EXPECT_FALSE(reply.send());
    EXPECT_EQ(wait.wait_for(0ms), ReplyWait::Replied);
}

TEST(ReplyChannelTest, ReplyBeforeTheSenderIsDroppedStillCounts) {
    auto [reply, wait] = make_reply_channel();
    EXPECT_TRUE(reply.send());
    // A stored reply wins over the closing that follows it, so a sender may answer and go away at
    // once.
    reply = ReplySender();
    EXPECT_EQ(wait.wait_for(must_happen), ReplyWait::Replied);
}

TEST(ReplyChannelTest, DroppedSenderClosesTheWait) {
    auto [reply, wait] = make_reply_channel();
    std::jthread dropper([reply = std::move(reply)]() mutable {
        std::this_thread::sleep_for(20ms);
        reply = ReplySender();
    });
    EXPECT_EQ(wait.wait_for(must_happen), ReplyWait::Closed);
}

TEST(ReplyChannelTest, WaitTimesOutWithoutReply) {
    // reply stays alive through the wait; were it dropped, the answer would be Closed instead of
    // TimedOut.
    auto [reply, wait] = make_reply_channel();
    EXPECT_EQ(wait.wait_for(1ms), ReplyWait::TimedOut);
}

TEST(ReplyChannelTest, ReplyToAGoneReceiverIsReportedAndHarmless) {
    auto [reply, wait] = make_reply_channel();
    wait = ReplyReceiver();
    EXPECT_FALSE(reply.send());
}

TEST(ReplyChannelTest, PumpAnsweringSyncWakesTheQuitSequence) {
    auto channel = make_input_channel();
    auto gate = std::make_shared<SessionInput>(1);
    ASSERT_TRUE(channel.sender.try_send(report(gate, 5), session_input_limit));
    auto [reply, wait] = make_reply_channel();
    ASSERT_TRUE(channel.sender.send({InputMessage::Sync{std::move(reply)}}));

    // The pump owns the receiver and takes messages in order, so the report leaves the queue, and
    // its place is given back, before the Sync is answered. That is why the count can be read
    // right after the reply.
    std::jthread pump([receiver = std::move(channel.receiver)]() mutable {
        while (auto message = receiver.receive()) {
            if (auto* sync = std::get_if<InputMessage::Sync>(&message->value)) sync->reply.send();
        }
    });
    EXPECT_EQ(wait.wait_for(must_happen), ReplyWait::Replied);
    EXPECT_EQ(gate->queued(), 0u) << "everything before the Sync was taken off first";
    // Ends the pump's loop. Without it the pump's destructor would join a thread still blocked in
    // receive(), since channel is destroyed after pump.
    channel.sender = InputSender();
}

}  // namespace
}  // namespace mirevo
