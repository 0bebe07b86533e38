// Motion datagrams end to end: two test phones hold motion sessions with the run task over
// loopback, one from 127.0.0.1 and one from 127.0.0.2, each with the key and stream id of
// its own kind 20. What the sessions' phones seal reaches the input channel in order and
// at the right gate; datagrams that mix the two sessions, or that were altered on the way,
// or that belong to a session that has ended, are dropped while the loop keeps serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/server/registry.hpp"
#include "core/server/session_table.hpp"
#include "tests/core/server/run_task_fixture.hpp"
#include "tests/support/phone_crypto.hpp"
#include "tests/support/test_phone.hpp"

namespace mirevo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* address_a = "127.0.0.1";
constexpr const char* address_b = "127.0.0.2";

// How long a dropped datagram is given to show up anyway. Loopback hands a datagram to
// the server's socket within the send call, so this is far more than the loop needs.
constexpr std::chrono::milliseconds quiet{150};

// A distinct sample per (counter, position), so that a batch shows which datagram it came
// from and in which order its samples were put.
MotionReport sample(std::uint64_t counter, std::size_t position) {
    return {static_cast<std::uint8_t>(position), static_cast<std::uint8_t>(counter),
            static_cast<std::uint8_t>(counter >> 8), 0, static_cast<std::uint8_t>(0x80 | position)};
}

// `count` samples newest first, the first numbered `counter`.
std::vector<MotionReport> newest_first(std::uint64_t counter, std::size_t count) {
    std::vector<MotionReport> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(sample(counter, i));
    return out;
}

// What the channel must carry for that datagram: oldest first, numbered up to `counter`.
std::vector<MotionSample> expected_samples(std::uint64_t counter, std::size_t count) {
    std::vector<MotionSample> out;
    for (std::size_t i = count; i-- > 0;) out.push_back({counter - i, sample(counter, i)});
    return out;
}

std::vector<std::uint8_t> seal(const MotionSetup& stream, std::uint64_t counter, std::size_t count = 1) {
    return seal_motion_datagram(stream.key, stream.sid, counter, newest_first(counter, count));
}

class MotionEndToEnd : public RunTaskFixture {
protected:
    void SetUp() override {
        RunTaskFixture::SetUp();
        ServerConfig config = test_config();
        config.tcp_port = tcp_port_;
        config.udp_port = udp_port_;
        start({make_phone(1), make_phone(2)}, config);
        start_run_task();
        wait_listening();
        phone_a_ = connect_phone(1, address_a, stream_a_);
        phone_b_ = connect_phone(2, address_b, stream_b_);
    }

    void TearDown() override {
        phone_a_.reset();
        phone_b_.reset();
        RunTaskFixture::TearDown();
    }

    PhoneOptions options(int n, const char* from) const {
        PhoneOptions options;
        options.port = tcp_port_;
        options.pin = server_->fingerprint_hex;
        options.id = make_phone(n).id;
        options.token = make_phone(n).token;
        options.bind_address = from;
        options.motion = true;
        return options;
    }

    // A paired phone with a motion session; `stream` gets the set-up of its kind 20.
    std::unique_ptr<TestPhone> connect_phone(int n, const char* from, MotionSetup& stream) {
        auto phone = std::make_unique<TestPhone>(options(n, from));
        const auto started = phone->connect_paired();
        if (!started) {
            ADD_FAILURE() << "phone " << n << ": " << started.error();
            return phone;
        }
        if (!started->motion) {
            ADD_FAILURE() << "phone " << n << " got no motion set-up";
            return phone;
        }
        EXPECT_EQ(started->motion->port, udp_port_);
        stream = *started->motion;
        return phone;
    }

    // The next Motion message, passing over the others (a session's end, for one).
    std::optional<InputMessage::Motion> next_motion(std::chrono::milliseconds timeout = wait_limit) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
            auto message = input_.receive_for(left);
            if (!message) return std::nullopt;
            if (auto* motion = std::get_if<InputMessage::Motion>(&message->value)) return std::move(*motion);
        }
    }

    // The next Motion message must be this datagram's, at this gate, over UDP.
    void expect_batch(const std::shared_ptr<SessionInput>& gate, std::uint64_t counter, std::size_t count,
                      const char* what) {
        const auto batch = next_motion();
        ASSERT_TRUE(batch.has_value()) << what << ": datagram " << counter << " never reached the channel";
        EXPECT_EQ(batch->transport, MotionTransport::Udp) << what;
        EXPECT_EQ(batch->input, gate) << what << ": datagram " << counter << " at another session's gate";
        EXPECT_EQ(batch->samples, expected_samples(counter, count)) << what << ": datagram " << counter;
    }

    void expect_quiet(const char* what) {
        const auto batch = next_motion(quiet);
        EXPECT_FALSE(batch.has_value()) << what << ": a datagram that should be dropped reached the channel"
                                        << (batch && !batch->samples.empty()
                                                ? " (newest sample " + std::to_string(batch->samples.back().sequence) + ")"
                                                : std::string{});
    }

    // Waits until the input channel says that the session with this number has ended.
    void wait_session_ended(std::uint64_t number) {
        const auto deadline = std::chrono::steady_clock::now() + wait_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto message = input_.receive_for(deadline - std::chrono::steady_clock::now());
            if (!message) break;
            if (auto* ended = std::get_if<InputMessage::SessionEnded>(&message->value);
                ended != nullptr && ended->session_number == number) {
                return;
            }
        }
        ADD_FAILURE() << "session " << number << " did not end";
    }

    std::unique_ptr<TestPhone> phone_a_;
    std::unique_ptr<TestPhone> phone_b_;
    MotionSetup stream_a_;
    MotionSetup stream_b_;
};

// --- What the phones send ----------------------------------------------------------------

TEST_F(MotionEndToEnd, EachSessionsDatagramsReachItsOwnGateInOrder) {
    ASSERT_TRUE(phone_a_ && phone_b_);
    // One key and one stream id per session: a shared one would let either phone speak for the other.
    EXPECT_NE(stream_a_.key, stream_b_.key);
    EXPECT_NE(stream_a_.sid, stream_b_.sid);
    const auto gate_a = session_gate(make_phone(1).id);
    const auto gate_b = session_gate(make_phone(2).id);
    ASSERT_TRUE(gate_a && gate_b);

    // The two phones take turns, each with 1 to 8 samples a datagram and rising counters.
    struct Sent {
        TestPhone* phone;
        std::shared_ptr<SessionInput> gate;
        std::uint64_t counter;
        std::size_t count;
    };
    std::vector<Sent> sent;
    for (std::uint64_t i = 0; i < 16; ++i) {
        const std::size_t count = i % 8 + 1;
        sent.push_back({phone_a_.get(), gate_a, 100 + i * 8, count});
        sent.push_back({phone_b_.get(), gate_b, 5000 + i * 3, 8 - i % 8});
    }
    for (const Sent& s : sent) {
        const auto samples = newest_first(s.counter, s.count);
        ASSERT_TRUE(s.phone->send_motion_datagram(s.counter, samples).has_value());
    }
    // Each phone's datagrams in the order it sent them; the two sockets' datagrams may
    // interleave either way.
    std::vector<InputMessage::Motion> got_a;
    std::vector<InputMessage::Motion> got_b;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        auto batch = next_motion();
        ASSERT_TRUE(batch.has_value()) << "only " << i << " of " << sent.size() << " datagrams arrived";
        EXPECT_EQ(batch->transport, MotionTransport::Udp);
        ASSERT_TRUE(batch->input == gate_a || batch->input == gate_b) << "a batch at no session's gate";
        (batch->input == gate_a ? got_a : got_b).push_back(std::move(*batch));
    }
    std::size_t next_a = 0;
    std::size_t next_b = 0;
    for (const Sent& s : sent) {
        auto& got = s.gate == gate_a ? got_a : got_b;
        std::size_t& next = s.gate == gate_a ? next_a : next_b;
        ASSERT_LT(next, got.size()) << "datagram " << s.counter << " reached the other session's gate";
        EXPECT_EQ(got[next++].samples, expected_samples(s.counter, s.count)) << "datagram " << s.counter;
    }
    expect_quiet("after the stream");
}

TEST_F(MotionEndToEnd, ARepeatedDatagramReachesTheChannelOnce) {
    ASSERT_TRUE(phone_a_);
    const auto gate = session_gate(make_phone(1).id);
    // The loop keeps the stream's highest counter: copies of a datagram are dropped before
    // they are queued, so they never take the places that fresh samples need.
    const auto sealed = phone_a_->motion_datagram(40, newest_first(40, 3));
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(phone_a_->send_datagram(*sealed).has_value());
    expect_batch(gate, 40, 3, "the first");
    expect_quiet("after the copies");
}

// --- Dropped datagrams -------------------------------------------------------------------

struct Datagram {
    std::vector<std::uint8_t> bytes;
    const char* from;
};

struct DropCase {
    const char* name;
    // Built from the two sessions' set-ups (a from 127.0.0.1, b from 127.0.0.2).
    std::function<std::vector<Datagram>(const MotionSetup& a, const MotionSetup& b)> datagrams;
};

// One datagram of `a` for each byte in [from, to) of it (to counted from the end when
// negative), with that byte altered.
std::vector<Datagram> each_byte_altered(const MotionSetup& a, std::size_t from, long to) {
    const auto good = seal(a, 800, 8);  // 20 header, 41 body, 16 tag bytes
    const std::size_t end = to < 0 ? good.size() - static_cast<std::size_t>(-to) : static_cast<std::size_t>(to);
    std::vector<Datagram> out;
    for (std::size_t at = from; at < end; ++at) {
        auto bytes = good;
        bytes[at] ^= static_cast<std::uint8_t>(0x01 << (at % 8));
        out.push_back({std::move(bytes), address_a});
    }
    return out;
}

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class MotionDropped : public MotionEndToEnd, public ::testing::WithParamInterface<DropCase> {};

TEST_P(MotionDropped, NothingReachesTheChannelAndTheStreamGoesOn) {
    ASSERT_TRUE(phone_a_ && phone_b_);
    const auto datagrams = GetParam().datagrams(stream_a_, stream_b_);
    ASSERT_FALSE(datagrams.empty());
    for (const Datagram& d : datagrams) {
        const auto sent = send_udp_datagram("127.0.0.1", udp_port_, d.bytes, d.from);
        ASSERT_TRUE(sent.has_value()) << sent.error();
    }
    expect_quiet(GetParam().name);
    // Neither session lost its stream or its connection over it.
    ASSERT_TRUE(phone_a_->send_motion_datagram(900, newest_first(900, 2)).has_value());
    expect_batch(session_gate(make_phone(1).id), 900, 2, "a afterwards");
    ASSERT_TRUE(phone_b_->send_motion_datagram(901, newest_first(901, 1)).has_value());
    expect_batch(session_gate(make_phone(2).id), 901, 1, "b afterwards");
    EXPECT_TRUE(phone_a_->ping().has_value());
    EXPECT_TRUE(phone_b_->ping().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MotionDropped,
    ::testing::Values(
        // a's genuine datagram, but sent from the address of b, a peer the server knows.
        DropCase{"FromAnotherSessionsPeer",
                 [](const MotionSetup& a, const MotionSetup&) {
                     return std::vector<Datagram>{{seal(a, 700), address_b}};
                 }},
        // a's stream id sealed under b's key, from a's address.
        DropCase{"AnotherSessionsKey",
                 [](const MotionSetup& a, const MotionSetup& b) {
                     return std::vector<Datagram>{{seal(MotionSetup{b.key, a.sid, 0}, 701), address_a}};
                 }},
        // b's stream id sealed under a's key, from b's address: only the key is wrong.
        DropCase{"AnotherSessionsIdUnderOwnKey",
                 [](const MotionSetup& a, const MotionSetup& b) {
                     return std::vector<Datagram>{{seal(MotionSetup{a.key, b.sid, 0}, 702), address_b}};
                 }},
        // A captured body and tag under a new counter: the header is sealed with the body.
        DropCase{"HeaderOfOneDatagramBodyOfAnother",
                 [](const MotionSetup& a, const MotionSetup&) {
                     auto spliced = seal(a, 704);
                     const auto other = seal(a, 703);
                     std::copy(other.begin() + 20, other.end(), spliced.begin() + 20);
                     return std::vector<Datagram>{{std::move(spliced), address_a}};
                 }},
        DropCase{"AnyMagicByteAltered",
                 [](const MotionSetup& a, const MotionSetup&) { return each_byte_altered(a, 0, 4); }},
        DropCase{"AnyCounterByteAltered",
                 [](const MotionSetup& a, const MotionSetup&) { return each_byte_altered(a, 12, 20); }},
        DropCase{"AnyBodyByteAltered",
                 [](const MotionSetup& a, const MotionSetup&) { return each_byte_altered(a, 20, -16); }},
        DropCase{"AnyTagByteAltered",
                 [](const MotionSetup& a, const MotionSetup&) { return each_byte_altered(a, 77 - 16, 77); }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- After the session ---------------------------------------------------------------------

enum class Ending { PhoneCloses, PhoneDrops, HostDisconnects, Forgotten, TakenOver };

struct EndCase {
    const char* name;
    Ending ending;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class MotionAfterTheEnd : public MotionEndToEnd, public ::testing::WithParamInterface<EndCase> {};

TEST_P(MotionAfterTheEnd, TheEndedSessionsDatagramsAreDropped) {
    ASSERT_TRUE(phone_a_ && phone_b_);
    const std::string id = make_phone(1).id;
    const std::uint64_t number = session_number(id);
    ASSERT_NE(number, 0u);
    const MotionSetup old_stream = stream_a_;
    const auto captured = seal(old_stream, 300);  // sealed while the session lived

    std::unique_ptr<TestPhone> successor;
    MotionSetup new_stream;
    switch (GetParam().ending) {
        case Ending::PhoneCloses:
            ASSERT_TRUE(phone_a_->send_close().has_value());
            break;
        case Ending::PhoneDrops:
            phone_a_->drop();
            break;
        case Ending::HostDisconnects:
            disconnect_by_host(*server_, id);
            break;
        case Ending::Forgotten:
            ASSERT_TRUE(forget_phone(*server_, id).has_value());
            break;
        case Ending::TakenOver:
            successor = connect_phone(1, address_a, new_stream);
            ASSERT_TRUE(successor && successor->connected());
            break;
    }
    wait_session_ended(number);

    // The old stream from the old address: the captured datagram, and one sealed now.
    for (const auto& bytes : {captured, seal(old_stream, 301, 4)}) {
        const auto sent = send_udp_datagram("127.0.0.1", udp_port_, bytes, address_a);
        ASSERT_TRUE(sent.has_value()) << sent.error();
    }
    expect_quiet(GetParam().name);

    ASSERT_TRUE(phone_b_->send_motion_datagram(302, newest_first(302, 1)).has_value());
    expect_batch(session_gate(make_phone(2).id), 302, 1, "b afterwards");

    if (successor) {
        // The same phone on the same address goes on under its new stream only.
        EXPECT_NE(new_stream.sid, old_stream.sid);
        EXPECT_NE(new_stream.key, old_stream.key);
        ASSERT_TRUE(successor->send_motion_datagram(303, newest_first(303, 2)).has_value());
        const auto gate = session_gate(id);
        ASSERT_NE(gate, nullptr);
        EXPECT_NE(gate->session_number(), number);
        expect_batch(gate, 303, 2, "successor");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MotionAfterTheEnd,
                         ::testing::Values(EndCase{"PhoneCloses", Ending::PhoneCloses},
                                           EndCase{"PhoneDrops", Ending::PhoneDrops},
                                           EndCase{"HostDisconnects", Ending::HostDisconnects},
                                           EndCase{"Forgotten", Ending::Forgotten},
                                           EndCase{"TakenOver", Ending::TakenOver}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirevo::test
