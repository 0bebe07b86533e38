// Motion datagrams: what reaches the input channel and what is dropped (length, stream
// id, sender address, key, tag, count, a replayed counter, the session's 128 waiting
// messages, a closed channel). Datagrams are sealed by the test phone's own code, or here by hand for
// plaintexts that a phone would never send.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "core/server/motion_datagram.hpp"
#include "tests/core/server/server_fixture.hpp"
#include "tests/support/phone_crypto.hpp"

namespace mirevo::test {
namespace {

using Key = std::array<std::uint8_t, 32>;
using Sid = std::array<std::uint8_t, 8>;

// Bytes 1 to 32. It shares no byte with key_b, which runs from 0xa0 to 0xbf, so a datagram sealed
// under the wrong one of the two cannot pass the tag check by accident.
const Key key_a = [] {
    Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
    return k;
}();
const Key key_b = [] {
    Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xa0 + i);
    return k;
}();
// Every byte differs from sid_b at the same position, and no single flipped bit turns one id into
// the other. The altered-byte test below relies on that when it expects UnknownStream.
constexpr Sid sid_a{1, 2, 3, 4, 5, 6, 7, 8};
constexpr Sid sid_b{8, 7, 6, 5, 4, 3, 2, 1};

const IpAddress peer_a = IpAddress::v4({127, 0, 0, 1});
const IpAddress peer_b = IpAddress::v4({127, 0, 0, 2});
// The same four address bytes as peer_a behind the IPv4-mapped prefix, the form in which an IPv6
// socket reports an IPv4 sender. It must count as peer_a, while loopback_v6 is a different address
// although it too means this host.
const IpAddress mapped_a =
    IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1});
const IpAddress loopback_v6 = IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// The first two fields carry n and n + 1, so report(3) is {3, 4, 0, 0, 0}. Different n give
// different reports, which lets a test see the order of samples and which datagram they came from.
MotionReport report(std::uint8_t n) { return {n, static_cast<std::uint8_t>(n + 1), 0, 0, 0}; }

// newest_first[0] gets the number `counter` and each later entry one less: counter 100 with eight
// reports covers the numbers 100 down to 93.
std::vector<std::uint8_t> seal(const Key& key, const Sid& sid, std::uint64_t counter,
                               std::vector<MotionReport> newest_first) {
    return seal_motion_datagram(key, sid, counter, newest_first);
}

// A datagram around any plaintext, for counts that do not match the length.
std::vector<std::uint8_t> seal_plaintext(const Key& key, const Sid& sid, std::uint64_t counter,
                                         const std::vector<std::uint8_t>& plain) {
    // The 20-byte header is four magic bytes, eight bytes of stream id and eight of counter. It
    // goes out in clear, and the nonce and the authenticated data are both taken from it, so it
    // has to be complete before any sealing starts.
    std::vector<std::uint8_t> out{'M', 'V', 'M', '1'};
    out.insert(out.end(), sid.begin(), sid.end());
    // Most significant byte first: counter 7 becomes seven zero bytes and then 7.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(counter >> shift));
    std::array<std::uint8_t, 12> nonce{};
    // The nonce is four zero bytes followed by the counter exactly as it stands at offset 12 of
    // the header. Another counter therefore means another nonce, and under one key two different
    // plaintexts should not share a counter.
    std::copy_n(out.begin() + 12, 8, nonce.begin() + 4);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
    // A null output pointer makes OpenSSL take these 20 bytes as associated data: they are covered
    // by the tag but not encrypted. This must come before the plaintext is passed in.
    EVP_EncryptUpdate(ctx, nullptr, &n, out.data(), 20);
    // Room for the ciphertext, which is as long as the plaintext in this cipher, and for the
    // 16-byte tag directly behind it.
    std::vector<std::uint8_t> sealed(plain.size() + 16);
    EVP_EncryptUpdate(ctx, sealed.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, sealed.data() + n, &n);
    // The tag exists only once EncryptFinal has run, so the order of these two calls matters. It
    // lands behind the ciphertext, where the datagram format expects it.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

// Two sessions stand in the server's table, each with its own key, stream id and peer, and no
// connection behind them. Tests pass datagrams straight to the handler and then look at the input
// channel and at the sessions' gates, all on one thread, so nothing has to be waited for.
class MotionTest : public ServerFixture {
protected:
    void SetUp() override {
        // Comes first because the two inserts write into server_'s session table.
        ServerFixture::SetUp();
        gate_a_ = insert_motion_session(make_phone(1).id, key_a, sid_a, peer_a);
        gate_b_ = insert_motion_session(make_phone(2).id, key_b, sid_b, peer_b);
    }

    // Puts a session into the table by hand, without handshake or connection task, and returns its
    // gate. The gate is the same object that the table entry holds, so a test can read its count
    // and compare it by pointer with the one in a queued message.
    std::shared_ptr<SessionInput> insert_motion_session(const std::string& phone_id, const Key& key, const Sid& sid,
                                                        const IpAddress& peer) {
        auto [sender, receiver] = make_control_slot();
        // The receiving end is kept for the whole test, so the session's control slot does not
        // lose its receiver when this method returns.
        controls_.push_back(std::move(receiver));
        auto state = server_->state.lock();
        // Raising a counter of the server under the state lock gives each inserted session a
        // number of its own. The gate and the table entry must carry the same one.
        const std::uint64_t number = ++state->sas_requests;
        Session entry;
        entry.phone_id = phone_id;
        entry.control = std::move(sender);
        entry.input = new_session_input(number);
        entry.number = number;
        entry.motion = std::make_shared<const MotionChannel>(MotionChannel{key, sid, peer});
        entry.announced = true;
        // Copied before the entry is moved into the table, since entry.input is empty after the
        // move.
        auto gate = entry.input;
        state->sessions.emplace(phone_id, std::move(entry));
        return gate;
    }

    // Every Motion message queued so far, with its gate checked to be `expected_gate`.
    std::vector<std::vector<MotionSample>> take_motion(const SessionInput* expected_gate) {
        std::vector<std::vector<MotionSample>> batches;
        // Empties the channel without waiting. A message of another kind fails the test but does
        // not stop the loop, so nothing is left over to confuse a later check.
        while (auto message = input_.try_receive()) {
            auto* motion = std::get_if<InputMessage::Motion>(&message->value);
            if (motion == nullptr) {
                ADD_FAILURE() << "another message than Motion";
                continue;
            }
            EXPECT_EQ(motion->transport, MotionTransport::Udp);
            EXPECT_EQ(motion->input.get(), expected_gate);
            batches.push_back(motion->samples);
        }
        return batches;
    }

    // Shared with the table entries, so that counts can still be read whatever happens to the
    // messages or the sessions.
    std::shared_ptr<SessionInput> gate_a_;
    std::shared_ptr<SessionInput> gate_b_;
    std::vector<ControlReceiver> controls_;
};

// One datagram, its sender and the verdict it must get. The datagram is a function, so it is
// sealed when the test runs and not while the suite is being registered; samples stays empty for
// every verdict but Forwarded.
struct MotionCase {
    const char* name;
    std::function<std::vector<std::uint8_t>()> datagram;
    IpAddress sender;
    MotionVerdict verdict;
    std::vector<MotionSample> samples;  // what reaches the channel when forwarded
};

class MotionRules : public MotionTest, public ::testing::WithParamInterface<MotionCase> {};

TEST_P(MotionRules, ForwardsOnlyAuthenticDatagramsOfTheSessionsPeer) {
    const MotionCase& c = GetParam();
    const auto bytes = c.datagram();
    // Twice: a forwarded datagram sent again is a replay and is not queued; any other
    // verdict stays what it was (a refused datagram moves no counter on).
    const MotionVerdict again = c.verdict == MotionVerdict::Forwarded ? MotionVerdict::Replayed : c.verdict;
    for (const MotionVerdict expected : {c.verdict, again}) {
        const MotionVerdict verdict = handle_motion_datagram(*server_, bytes, c.sender);
        EXPECT_EQ(verdict, expected) << motion_verdict_text(verdict);
    }
    // Drained only after both passes, so the single batch expected for a forwarded case also
    // proves that the second copy was not queued.
    const auto batches = take_motion(gate_a_.get());
    if (c.verdict == MotionVerdict::Forwarded) {
        ASSERT_EQ(batches.size(), 1u);
        EXPECT_EQ(batches[0], c.samples);
    } else {
        EXPECT_TRUE(batches.empty());
    }
    // Holds for every case, including the one sealed under key_b: the stream id picks the session,
    // not the key that would fit.
    EXPECT_EQ(gate_b_->queued(), 0u);
}

// Breaks the length rule. A datagram is 20 header bytes, 1 count byte, 5 bytes a sample and a
// 16-byte tag, so the lengths go 42, 47, 52 and on to 77; one byte more or less than 42 fits no
// number of samples.
std::vector<std::uint8_t> with_extra_byte(std::vector<std::uint8_t> bytes) {
    bytes.push_back(0);
    return bytes;
}
// Takes the end off the tag. The input must not be empty, as pop_back on an empty vector is
// undefined.
std::vector<std::uint8_t> without_last_byte(std::vector<std::uint8_t> bytes) {
    bytes.pop_back();
    return bytes;
}

// Each case runs on a fresh fixture, so the repeated use of counters 7 and 100 causes no replays
// between cases. The names become part of the test names and must be unique and made of letters
// and digits. HeaderOnly holds just the four magic bytes, less than the full 20-byte header.
INSTANTIATE_TEST_SUITE_P(
    Cases, MotionRules,
    ::testing::Values(
        MotionCase{"OneSample", [] { return seal(key_a, sid_a, 100, {report(1)}); }, peer_a,
                   MotionVerdict::Forwarded, {{100, report(1)}}},
        // Newest first on the wire, oldest first to the pump.
        MotionCase{"EightSamples",
                   [] {
                       // Eight samples are the most a datagram may carry: 20 + 1 + 40 + 16 = 77
                       // bytes. The oldest one gets the number 100 - 7 = 93.
                       return seal(key_a, sid_a, 100,
                                   {report(1), report(2), report(3), report(4), report(5), report(6), report(7),
                                    report(8)});
                   },
                   peer_a, MotionVerdict::Forwarded,
                   {{93, report(8)}, {94, report(7)}, {95, report(6)}, {96, report(5)}, {97, report(4)},
                    {98, report(3)}, {99, report(2)}, {100, report(1)}}},
        MotionCase{"FromTheIPv4MappedFormOfThePeer", [] { return seal(key_a, sid_a, 7, {report(3)}); }, mapped_a,
                   MotionVerdict::Forwarded, {{7, report(3)}}},
        MotionCase{"FromAnotherAddress", [] { return seal(key_a, sid_a, 7, {report(3)}); }, peer_b,
                   MotionVerdict::ForeignSender, {}},
        MotionCase{"FromIPv6Loopback", [] { return seal(key_a, sid_a, 7, {report(3)}); }, loopback_v6,
                   MotionVerdict::ForeignSender, {}},
        MotionCase{"UnknownStreamId",
                   [] { return seal(key_a, Sid{9, 9, 9, 9, 9, 9, 9, 9}, 7, {report(3)}); }, peer_a,
                   MotionVerdict::UnknownStream, {}},
        // The sid of one session sealed under another session's key.
        MotionCase{"AnotherSessionsKey", [] { return seal(key_b, sid_a, 7, {report(3)}); }, peer_a,
                   MotionVerdict::BadTag, {}},
        MotionCase{"FortyThreeBytes", [] { return with_extra_byte(seal(key_a, sid_a, 7, {report(3)})); }, peer_a,
                   MotionVerdict::BadLength, {}},
        MotionCase{"FortyOneBytes", [] { return without_last_byte(seal(key_a, sid_a, 7, {report(3)})); }, peer_a,
                   MotionVerdict::BadLength, {}},
        MotionCase{"NineSamples",
                   [] {
                       // A ninth sample makes 20 + 1 + 45 + 16 = 82 bytes. The length fits the
                       // 5-byte step but is past the maximum of 77, so it is refused for its size
                       // alone.
                       return seal(key_a, sid_a, 100,
                                   {report(1), report(2), report(3), report(4), report(5), report(6), report(7),
                                    report(8), report(9)});
                   },
                   peer_a, MotionVerdict::BadLength, {}},
        MotionCase{"HeaderOnly", [] { return std::vector<std::uint8_t>{'M', 'V', 'M', '1'}; }, peer_a,
                   MotionVerdict::BadLength, {}},
        // 42 bytes hold one sample; a count of 2 is a lie even under the right key.
        MotionCase{"CountTwoInFortyTwoBytes",
                   [] { return seal_plaintext(key_a, sid_a, 7, {2, 1, 2, 0, 0, 0}); }, peer_a,
                   MotionVerdict::BadCount, {}},
        MotionCase{"CountZero", [] { return seal_plaintext(key_a, sid_a, 7, {0, 1, 2, 0, 0, 0}); }, peer_a,
                   MotionVerdict::BadCount, {}},
        MotionCase{"CountOneInFortySevenBytes",
                   [] { return seal_plaintext(key_a, sid_a, 7, {1, 1, 2, 0, 0, 0, 3, 4, 0, 0, 0}); }, peer_a,
                   MotionVerdict::BadCount, {}},
        // Sample number 0 does not exist, so a lone sample counted 0 gives nothing.
        MotionCase{"CounterZero", [] { return seal(key_a, sid_a, 0, {report(3)}); }, peer_a,
                   MotionVerdict::NoSamples, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MotionTest, ASingleAlteredByteAnywhereIsDropped) {
    // Two samples make 47 bytes, so the loop tries 47 altered copies, each differing from the good
    // one in a single bit.
    const auto good = seal(key_a, sid_a, 1234, {report(1), report(2)});
    for (std::size_t at = 0; at < good.size(); ++at) {
        auto bytes = good;
        bytes[at] ^= 0x01;
        // Altered magic bytes get BadTag and not a verdict of their own, because the header is
        // authenticated along with the body. An altered counter changes the nonce as well.
        const MotionVerdict verdict = handle_motion_datagram(*server_, bytes, peer_a);
        // The sid bytes find no stream; everything else fails the tag.
        const MotionVerdict expected = at >= 4 && at < 12 ? MotionVerdict::UnknownStream : MotionVerdict::BadTag;
        EXPECT_EQ(verdict, expected) << "byte " << at << ": " << motion_verdict_text(verdict);
    }
    EXPECT_TRUE(take_motion(gate_a_.get()).empty());
    EXPECT_EQ(gate_a_->queued(), 0u);
}

TEST_F(MotionTest, TheSecondSessionsStreamReachesItsOwnGate) {
    EXPECT_EQ(handle_motion_datagram(*server_, seal(key_b, sid_b, 5, {report(4)}), peer_b), MotionVerdict::Forwarded);
    EXPECT_EQ(take_motion(gate_b_.get()), (std::vector<std::vector<MotionSample>>{{{5, report(4)}}}));
}

// A stream's counters in the order they arrive: only one above every authentic counter
// seen so far is queued; a forged datagram, however high its counter, moves nothing on.
TEST_F(MotionTest, OnlyACounterAboveTheHighestSeenIsQueued) {
    // Byte 25 is the last of the six encrypted body bytes at offsets 20 to 25. The header with
    // counter 1000 stays intact, so only the tag can give the forgery away. If it moved the
    // counter on, the genuine 5 that follows would be taken for a replay.
    auto forged_high = seal(key_a, sid_a, 1000, {report(9)});
    forged_high[25] ^= 0x40;
    const struct {
        std::vector<std::uint8_t> datagram;
        MotionVerdict verdict;
    } arrivals[] = {
        {forged_high, MotionVerdict::BadTag},
        {seal(key_a, sid_a, 5, {report(1)}), MotionVerdict::Forwarded},
        {seal(key_a, sid_a, 5, {report(1)}), MotionVerdict::Replayed},
        {seal(key_a, sid_a, 4, {report(2)}), MotionVerdict::Replayed},  // late: 5 carried newer samples
        {seal(key_a, sid_a, 6, {report(3)}), MotionVerdict::Forwarded},
        {seal(key_b, sid_b, 2, {report(4)}), MotionVerdict::Forwarded},  // the other stream keeps its own
        {seal(key_a, sid_a, 6, {report(3)}), MotionVerdict::Replayed},
    };
    for (std::size_t i = 0; i < std::size(arrivals); ++i) {
        // Index 5 is the only datagram of the second stream and must come from that session's
        // peer. An arrival added or removed before it shifts this index.
        const IpAddress& from = i == 5 ? peer_b : peer_a;
        const MotionVerdict verdict = handle_motion_datagram(*server_, arrivals[i].datagram, from);
        EXPECT_EQ(verdict, arrivals[i].verdict) << "arrival " << i << ": " << motion_verdict_text(verdict);
    }
    // Nothing has been received from the channel yet, so the gates still count what was queued: 5
    // and 6 for the first session, 2 for the second.
    EXPECT_EQ(gate_a_->queued(), 2u);
    EXPECT_EQ(gate_b_->queued(), 1u);
}

// --- Several datagrams of one read, handled as a batch.

TEST_F(MotionTest, ABatchGetsTheVerdictsThatOneByOneWouldGive) {
    const auto good = seal(key_a, sid_a, 10, {report(1)});
    auto forged = seal(key_a, sid_a, 11, {report(2)});
    forged[25] ^= 0x40;
    // Good and refused datagrams are mixed so that a refusal in the middle would show if it
    // disturbed its neighbours, and the last entry proves that the batch is worked through to its
    // end. senders and expected below run parallel to this list and must change with it.
    std::vector<std::vector<std::uint8_t>> bytes{
        forged,                                                // the tag fails...
        good,                                                  // ...and the next one still opens
        good,                                                  // replayed in the same read: dropped
        seal(key_b, sid_b, 5, {report(4)}),                    // the other session's
        seal(key_a, sid_a, 12, {report(3)}),                   // from the other session's peer
        with_extra_byte(seal(key_a, sid_a, 13, {report(3)})),  // 43 bytes
        seal(key_a, Sid{9, 9, 9, 9, 9, 9, 9, 9}, 14, {report(3)}),
        seal(key_b, sid_a, 15, {report(3)}),                   // another session's key
        seal_plaintext(key_a, sid_a, 16, {0, 1, 2, 0, 0, 0}),  // count 0
        seal(key_a, sid_a, 0, {report(3)}),                    // sample number 0
        seal(key_a, sid_a, 17, {report(5), report(6)}),
    };
    const std::vector<IpAddress> senders{peer_a, peer_a, mapped_a, peer_b, peer_b, peer_a,
                                         peer_a, peer_a, peer_a,   peer_a, peer_a};
    const std::vector<MotionVerdict> expected{
        MotionVerdict::BadTag,        MotionVerdict::Forwarded,     MotionVerdict::Replayed,
        MotionVerdict::Forwarded,     MotionVerdict::ForeignSender, MotionVerdict::BadLength,
        MotionVerdict::UnknownStream, MotionVerdict::BadTag,        MotionVerdict::BadCount,
        MotionVerdict::NoSamples,     MotionVerdict::Forwarded,
    };
    std::vector<ReceivedMotionDatagram> batch;
    for (std::size_t i = 0; i < bytes.size(); ++i) batch.push_back({bytes[i], senders[i]});
    // Filled with a verdict that no entry expects here, so a slot that the handler left unwritten
    // fails the comparison.
    std::vector<MotionVerdict> verdicts(batch.size(), MotionVerdict::ChannelClosed);
    handle_motion_datagrams(*server_, batch, verdicts);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(verdicts[i], expected[i]) << "datagram " << i << ": " << motion_verdict_text(verdicts[i]);
        // The same datagram alone (after the batch) gets the same verdict, but that what was
        // forwarded is a replay now.
        const MotionVerdict alone =
            expected[i] == MotionVerdict::Forwarded ? MotionVerdict::Replayed : expected[i];
        // By now the stream's highest counter is 17, and the refused datagrams carry 11 to 16 and
        // 0. They still get their own verdicts and not Replayed, which pins down that a replay is
        // reported only for a datagram that passes the other checks.
        EXPECT_EQ(handle_motion_datagram(*server_, bytes[i], senders[i]), alone) << "datagram " << i;
    }

    // The batch's messages, in its order; the one-by-one run queued nothing.
    std::vector<std::vector<MotionSample>> in_order;
    // Plain pointers are enough for the comparison, as gate_a_ and gate_b_ keep both objects alive
    // after the messages are gone.
    std::vector<const SessionInput*> gates;
    while (auto message = input_.try_receive()) {
        auto* motion = std::get_if<InputMessage::Motion>(&message->value);
        ASSERT_NE(motion, nullptr);
        in_order.push_back(motion->samples);
        gates.push_back(motion->input.get());
    }
    const std::vector<MotionSample> ten{{10, report(1)}};
    const std::vector<MotionSample> five{{5, report(4)}};
    // Counter 17 with two samples gives the numbers 16 and 17. The refused datagram with counter
    // 16 leaves no trace here.
    const std::vector<MotionSample> seventeen{{16, report(6)}, {17, report(5)}};
    EXPECT_EQ(in_order, (std::vector<std::vector<MotionSample>>{ten, five, seventeen}));
    EXPECT_EQ(gates, (std::vector<const SessionInput*>{gate_a_.get(), gate_b_.get(), gate_a_.get()}));
    // Taking a message out of the channel gives its place back, so an emptied channel leaves both
    // counts at zero.
    EXPECT_EQ(gate_a_->queued(), 0u);
    EXPECT_EQ(gate_b_->queued(), 0u);
}

TEST_F(MotionTest, ABatchFillsTheSessionsLastPlacesInOrderAndDropsTheRest) {
    // Leaves exactly two places below the datagram limit. The fillers are Report messages because
    // all of a session's waiting messages count, whatever their kind. With the limit at 128, 126
    // wait here, counters 1 and 2 take the last places, and 3 and 4 find none.
    for (std::uint64_t i = 0; i < motion_datagram_input_limit - 2; ++i) {
        InputMessage message;
        message.value = InputMessage::Report{{1, 0, 0, 0, 0, 0, 0, 0, 0}, gate_a_};
        ASSERT_TRUE(server_->input.try_send(std::move(message), session_input_limit).has_value());
    }
    std::vector<std::vector<std::uint8_t>> bytes;
    for (std::uint64_t counter = 1; counter <= 4; ++counter) bytes.push_back(seal(key_a, sid_a, counter, {report(1)}));
    bytes.push_back(seal(key_b, sid_b, 9, {report(2)}));  // the other session has room
    std::vector<ReceivedMotionDatagram> batch;
    for (std::size_t i = 0; i < bytes.size(); ++i) batch.push_back({bytes[i], i < 4 ? peer_a : peer_b});
    std::vector<MotionVerdict> verdicts(batch.size());
    handle_motion_datagrams(*server_, batch, verdicts);
    EXPECT_EQ(verdicts, (std::vector<MotionVerdict>{MotionVerdict::Forwarded, MotionVerdict::Forwarded,
                                                    MotionVerdict::Busy, MotionVerdict::Busy,
                                                    MotionVerdict::Forwarded}));
    // Full to the limit and not beyond it: the places taken earlier in the same batch count for
    // the later datagrams too.
    EXPECT_EQ(gate_a_->queued(), motion_datagram_input_limit);
    EXPECT_EQ(gate_b_->queued(), 1u);
}

TEST_F(MotionTest, ABatchToAClosedChannelGivesEveryCountBack) {
    // Replacing the receiver destroys the old one, which closes the channel for senders.
    input_ = InputReceiver{};
    const auto a = seal(key_a, sid_a, 9, {report(1)});
    const auto b = seal(key_b, sid_b, 9, {report(1)});
    // The third entry shows that a datagram refused for its sender keeps that verdict even when
    // the channel is closed.
    const std::vector<ReceivedMotionDatagram> batch{{a, peer_a}, {b, peer_b}, {a, peer_b}};
    std::vector<MotionVerdict> verdicts(batch.size());
    handle_motion_datagrams(*server_, batch, verdicts);
    EXPECT_EQ(verdicts, (std::vector<MotionVerdict>{MotionVerdict::ChannelClosed, MotionVerdict::ChannelClosed,
                                                    MotionVerdict::ForeignSender}));
    // A place counted for a message that could not be sent must be returned. Otherwise each failed
    // send would take room from the session for good.
    EXPECT_EQ(gate_a_->queued(), 0u);
    EXPECT_EQ(gate_b_->queued(), 0u);
}

TEST_F(MotionTest, ABatchLargerThanOneReadIsABrokenInvariant) {
    const auto good = seal(key_a, sid_a, 9, {report(1)});
    // One more than the handler accepts. verdicts below has the same length as the batch, so the
    // exception can only come from the size and not from a mismatch of the two.
    const std::vector<ReceivedMotionDatagram> batch(motion_batch_max + 1, ReceivedMotionDatagram{good, peer_a});
    std::vector<MotionVerdict> verdicts(batch.size());
    EXPECT_THROW(handle_motion_datagrams(*server_, batch, verdicts), std::invalid_argument);
    // The size is checked before any datagram is queued; even the first, valid copy leaves no
    // message behind.
    EXPECT_EQ(gate_a_->queued(), 0u);
}

// already_waiting is how many messages the session has in the channel before the datagram arrives.
struct BusyCase {
    const char* name;
    std::uint64_t already_waiting;
    MotionVerdict verdict;
};

class MotionBusy : public MotionTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(MotionBusy, ADatagramFindsRoomOnlyBelow128WaitingMessages) {
    const BusyCase& c = GetParam();
    for (std::uint64_t i = 0; i < c.already_waiting; ++i) {
        InputMessage message;
        message.value = InputMessage::Report{{1, 0, 0, 0, 0, 0, 0, 0, 0}, gate_a_};
        // Sent with the larger session limit, so that the case with 200 can be set up at all; the
        // smaller limit applies to datagrams only.
        ASSERT_TRUE(server_->input.try_send(std::move(message), session_input_limit).has_value());
    }
    EXPECT_EQ(handle_motion_datagram(*server_, seal(key_a, sid_a, 9, {report(1)}), peer_a), c.verdict);
    // A refused datagram must leave the count as it was, so only Forwarded adds one.
    const std::uint64_t after = c.already_waiting + (c.verdict == MotionVerdict::Forwarded ? 1 : 0);
    EXPECT_EQ(gate_a_->queued(), after);
    // The session's own input still goes in up to its limit of 256.
    InputMessage message;
    message.value = InputMessage::Report{{1, 0, 0, 0, 0, 0, 0, 0, 0}, gate_a_};
    // In the fullest case this is message 201, well below 256: motion datagrams stop at half the
    // room, and the rest stays free for the session's other input.
    EXPECT_TRUE(server_->input.try_send(std::move(message), session_input_limit).has_value());
}

// 127 and 128 stand on either side of the limit. 200 shows that the check is "at or above" and not
// a match with 128 alone.
INSTANTIATE_TEST_SUITE_P(Cases, MotionBusy,
                         ::testing::Values(BusyCase{"NoneWaiting", 0, MotionVerdict::Forwarded},
                                           BusyCase{"127Waiting", 127, MotionVerdict::Forwarded},
                                           BusyCase{"128Waiting", 128, MotionVerdict::Busy},
                                           BusyCase{"200Waiting", 200, MotionVerdict::Busy}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MotionTest, AClosedInputChannelDropsTheBatchAndGivesTheCountBack) {
    // The same closed channel as in the batch test, but through the call for a single datagram,
    // which has to give the count back as well.
    input_ = InputReceiver{};
    EXPECT_EQ(handle_motion_datagram(*server_, seal(key_a, sid_a, 9, {report(1)}), peer_a),
              MotionVerdict::ChannelClosed);
    EXPECT_EQ(gate_a_->queued(), 0u);
}

TEST_F(MotionTest, ADatagramOfASessionThatEndedFindsNoStream) {
    {
        // The inner scope releases the state lock before the datagram is handled, so that this
        // thread does not still hold it while the stream is looked up.
        auto state = server_->state.lock();
        close_phone_session(*server_, *state, make_phone(1).id, CloseCode::Other, "quit");
    }
    (void)input_.try_receive();  // the pump's SessionEnded
    // Key, stream id, sender and counter are all still right. Only the session is gone from the
    // table, so the stream id no longer leads anywhere and the verdict is the same as for an id
    // that never existed.
    EXPECT_EQ(handle_motion_datagram(*server_, seal(key_a, sid_a, 9, {report(1)}), peer_a),
              MotionVerdict::UnknownStream);
}

}  // namespace
}  // namespace mirevo::test
