// The run task with the real connection task, driven by the test phone over loopback:
// where handshakes and sessions run, motion datagrams of a live session from its peer's
// address only, and the eviction of surplus handshakes as phones see it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/server/pairing_window.hpp"
#include "tests/core/server/run_task_fixture.hpp"
#include "tests/support/test_phone.hpp"

namespace mirevo::test {
namespace {

using namespace std::chrono_literals;

class RunTaskPhoneTest : public RunTaskFixture {
protected:
    void SetUp() override {
        RunTaskFixture::SetUp();
        ServerConfig config = test_config();
        config.tcp_port = tcp_port_;
        config.udp_port = udp_port_;
        start({make_phone(1), make_phone(2)}, config);
        start_run_task();
        wait_listening();
    }

    PhoneOptions phone_options(int n, const char* from, bool motion = false) const {
        PhoneOptions options;
        options.port = tcp_port_;
        options.pin = server_->fingerprint_hex;
        options.id = make_phone(n).id;
        options.token = make_phone(n).token;
        options.bind_address = from;
        options.motion = motion;
        return options;
    }

    // The newest sample's number of the next Motion batch; other messages are passed over.
    std::optional<std::uint64_t> next_motion_counter() {
        const auto deadline = std::chrono::steady_clock::now() + wait_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto message = input_.receive_for(deadline - std::chrono::steady_clock::now());
            if (!message) return std::nullopt;
            if (auto* batch = std::get_if<InputMessage::Motion>(&message->value)) {
                EXPECT_EQ(batch->transport, MotionTransport::Udp);
                if (batch->samples.empty()) return std::nullopt;
                return batch->samples.back().sequence;
            }
        }
        return std::nullopt;
    }

    // The next Report's bytes; other messages are passed over.
    std::optional<std::vector<std::uint8_t>> next_report() {
        const auto deadline = std::chrono::steady_clock::now() + wait_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto message = input_.receive_for(deadline - std::chrono::steady_clock::now());
            if (!message) return std::nullopt;
            if (auto* report = std::get_if<InputMessage::Report>(&message->value)) return report->bytes;
        }
        return std::nullopt;
    }
};

// An attached phone is served on the link thread alone: with every runtime thread held (as
// strangers' TLS and hellos would hold them), its reports still reach the input channel and
// its pings are answered.
TEST_F(RunTaskPhoneTest, AnAttachedSessionIsServedWhileTheHandshakeThreadsAreHeld) {
    TestPhone phone(phone_options(1, "127.0.0.1"));
    const auto session = phone.connect_paired();
    ASSERT_TRUE(session.has_value()) << session.error();
    const auto held = hold_runtime();
    const std::vector<std::uint8_t> report{1, 0, 0, 4, 0, 0, 0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(phone.send_report(report).has_value());
        EXPECT_EQ(next_report(), report) << "report " << i;
    }
    EXPECT_TRUE(phone.ping().has_value());
}

// And the other way round: TLS and the hello of a connection run on the runtime's threads,
// so a handshake goes on while the link thread is held.
TEST_F(RunTaskPhoneTest, AHandshakeGoesOnWhileTheLinkThreadIsHeld) {
    const auto held = hold_link();
    TestPhone phone(phone_options(1, "127.0.0.1"));
    ASSERT_TRUE(phone.connect(Millis(5000)).has_value());
    const auto host = phone.hello(Millis(5000));
    EXPECT_TRUE(host.has_value()) << host.error();
}

TEST_F(RunTaskPhoneTest, MotionDatagramsOfALiveSessionCountOnlyFromItsPeer) {
    TestPhone phone(phone_options(1, "127.0.0.1", true));
    ASSERT_TRUE(phone.connect().has_value());
    ASSERT_TRUE(phone.hello().has_value());
    ASSERT_TRUE(phone.prove().has_value());
    const auto session = phone.await_session();
    ASSERT_TRUE(session.has_value()) << session.error();
    ASSERT_TRUE(session->motion.has_value());
    EXPECT_EQ(session->motion->port, udp_port_);

    const std::vector<MotionReport> samples{{0, 3, 4, 0, 0}};
    ASSERT_TRUE(phone.send_motion_datagram(5, samples).has_value());
    EXPECT_EQ(next_motion_counter(), 5u);

    // The same sealed bytes from another address, then a stream id nobody has.
    const auto sealed = phone.motion_datagram(6, samples);
    ASSERT_TRUE(sealed.has_value());
    auto elsewhere = udp_socket("127.0.0.3");
    elsewhere.send_to(asio::buffer(*sealed), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), udp_port_));
    auto foreign_sid = *sealed;
    foreign_sid[4] ^= 0xff;
    ASSERT_TRUE(phone.send_datagram(foreign_sid).has_value());
    ASSERT_TRUE(phone.send_motion_datagram(7, samples).has_value());
    EXPECT_EQ(next_motion_counter(), 7u);
    ASSERT_TRUE(phone.ping().has_value());
}

TEST_F(RunTaskPhoneTest, TheThirdUnnamedHandshakeFromOneAddressDropsTheOldest) {
    std::vector<std::unique_ptr<TestPhone>> phones;
    for (int i = 0; i < 3; ++i) {
        phones.push_back(std::make_unique<TestPhone>(phone_options(1, "127.0.0.4")));
        // TLS done means the host has admitted the connection.
        ASSERT_TRUE(phones.back()->connect().has_value()) << "phone " << i + 1;
    }
    // The oldest was dropped without a word; the other two go on with their hellos.
    const auto dropped = phones[0]->hello(2000ms);
    ASSERT_FALSE(dropped.has_value());
    EXPECT_TRUE(dropped.error() == "truncated" || dropped.error() == "closed") << dropped.error();
    EXPECT_TRUE(phones[1]->hello().has_value());
    EXPECT_TRUE(phones[2]->hello().has_value());
}

TEST_F(RunTaskPhoneTest, ANamedPairedPhoneIsNeverEvicted) {
    TestPhone paired(phone_options(2, "127.0.0.5"));
    ASSERT_TRUE(paired.connect().has_value());
    // The hello names a phone of the registry: its handshake is no longer unnamed.
    ASSERT_TRUE(paired.hello().has_value());
    std::vector<std::unique_ptr<TestPhone>> strangers;
    for (int i = 0; i < 3; ++i) {
        PhoneOptions options = phone_options(1, "127.0.0.5");
        options.id.clear();  // a random id the registry does not hold
        options.token.clear();
        strangers.push_back(std::make_unique<TestPhone>(options));
        ASSERT_TRUE(strangers.back()->connect().has_value());
    }
    // The first stranger was the oldest unnamed one.
    const auto dropped = strangers[0]->hello(2000ms);
    ASSERT_FALSE(dropped.has_value());
    EXPECT_TRUE(dropped.error() == "truncated" || dropped.error() == "closed") << dropped.error();
    EXPECT_TRUE(strangers[1]->hello().has_value());
    ASSERT_TRUE(paired.prove().has_value());
    const auto session = paired.await_session();
    EXPECT_TRUE(session.has_value()) << session.error();
}

}  // namespace
}  // namespace mirevo::test
