// The test phone against a scripted host on 127.0.0.1: the pin, the handshake frames in
// both directions, the session frames byte for byte, and the reading rules that tests
// built on the phone rely on.
#include "tests/support/test_phone.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <future>
#include <ostream>

#include "tests/support/phone_reports.hpp"
#include "tests/support_tests/fake_host.hpp"

namespace mirevo::test {
namespace {

using namespace std::chrono_literals;

// Copies the characters without a terminating zero, as a frame payload carries them.
std::vector<std::uint8_t> vec(std::string_view text) { return {text.begin(), text.end()}; }

// The phone's 3 s limit is shorter than the 5 s socket limit of the host, so a phone waiting for a
// missing frame normally gives up first and reports its own error.
PhoneOptions options_for(const FakeHost& host, std::string pin) {
    PhoneOptions options;
    options.port = host.port();
    options.pin = std::move(pin);
    options.timeout = 3s;
    return options;
}

// ---------------------------------------------------------------- the pin

struct PinCase {
    const char* name;
    // Says how the test derives the pin from the host's fingerprint; other_certificate takes it
    // from a second identity that the host never presents.
    enum Pin { host_fingerprint, upper_case, other_certificate, last_digit_changed, empty } pin;
    TlsVersion tls;
    bool accepted;
};

void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }

class PhonePin : public testing::TestWithParam<PinCase> {};

// Connects once with the pin of the case. An accepted phone must get a hello through to the host,
// while a refused one must stop inside the TLS handshake, which the host confirms from its side.
TEST_P(PhonePin, ConnectsOnlyToTheCertificateItPinned) {
    const auto& c = GetParam();
    HostIdentity identity;
    HostIdentity other;
    // Declared before the host, whose destructor joins the script's thread, so the script never
    // writes to a destroyed variable even if an assertion ends the test early.
    std::optional<HostFrame> first;
    FakeHost host(identity, [&](HostConnection& connection) { first = connection.read_frame(); });

    std::string pin;
    switch (c.pin) {
        case PinCase::host_fingerprint: pin = identity.fingerprint; break;
        case PinCase::upper_case:
            pin = identity.fingerprint;
            // toupper is undefined for negative values, hence the cast to unsigned char. This case
            // passes only if the phone compares hex digits without regard to case.
            for (auto& ch : pin) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            break;
        case PinCase::other_certificate: pin = other.fingerprint; break;
        case PinCase::last_digit_changed:
            pin = identity.fingerprint;
            // The new digit is sure to differ: a final 0 becomes 1 and anything else becomes 0.
            pin.back() = pin.back() == '0' ? '1' : '0';
            break;
        // The pin stays empty, which has to be refused like a wrong one and not taken as "no
        // check".
        case PinCase::empty: break;
    }
    auto options = options_for(host, pin);
    options.tls = c.tls;
    TestPhone phone(options);
    auto connected = phone.connect();

    if (c.accepted) {
        ASSERT_TRUE(connected) << connected.error();
        EXPECT_EQ(phone.peer_fingerprint(), identity.fingerprint);
        ASSERT_TRUE(phone.send_hello());
        // The join comes before tls_accepted() and the recorded frame are read, since the host's
        // thread writes both.
        host.join();
        EXPECT_TRUE(host.tls_accepted());
        ASSERT_TRUE(first);
        EXPECT_EQ(first->kind, 1);
    } else {
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error(), "pin_mismatch");
        EXPECT_FALSE(phone.connected());
        // A refused phone has no stream left, so sending must report failure too.
        EXPECT_FALSE(phone.send_hello());
        host.join();
        EXPECT_FALSE(host.tls_accepted()) << "the phone must abort the handshake, not finish it";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pins, PhonePin,
    testing::Values(PinCase{"HostFingerprint", PinCase::host_fingerprint, TlsVersion::any, true},
                    PinCase{"UpperCaseHostFingerprint", PinCase::upper_case, TlsVersion::any, true},
                    PinCase{"OtherCertificateTls13", PinCase::other_certificate, TlsVersion::v1_3, false},
                    PinCase{"OtherCertificateTls12", PinCase::other_certificate, TlsVersion::v1_2, false},
                    PinCase{"LastDigitChanged", PinCase::last_digit_changed, TlsVersion::any, false},
                    PinCase{"EmptyPin", PinCase::empty, TlsVersion::any, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the handshake

const std::string kHostId = "host-id-1";
const std::string kToken = "3c469e9d6c5875d37a43f353d4f88e61fcf812c66eee3457465a40b0da4153e0";
// Sixteen raw bytes known to both the phone and the scripted host, as a scanned QR code would
// share them.
const std::vector<std::uint8_t> kSecret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct HandshakeCase {
    const char* name;
    enum Method { returning, qr, code } method;
    // Empty for the two pairing methods, where the phone gets its token from the host during the
    // handshake.
    std::string phone_token;  // the token the returning phone proves with
    // When set, it makes the host refuse even a correct proof, and it is the text the phone must
    // report.
    const char* refusal;      // the host's kind 6 error, or null when it admits
};

// What the scripted host saw and decided.
struct HostSide {
    nlohmann::json hello;
    // The nonce, host_value and token are set before the host's thread starts and not changed
    // later, so the test may read them at any time; hello, reveal and motion_key are written on
    // that thread.
    std::string nonce = random_hex(32);
    std::string host_value = random_hex(32);
    std::string reveal;
    std::array<std::uint8_t, 32> motion_key{};
    // Holds both 00 and ff, so a hex conversion that drops a leading zero would show.
    std::array<std::uint8_t, 8> motion_sid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xff};
    std::uint16_t motion_port = 47821;
    std::string token = random_hex(32);
};

// Plays the host's handshake: checks each proof against what a phone holding the right
// secrets sends, then admits (kind 5 with "motion", kind 20) or refuses with kind 6.
void host_handshake(HostConnection& connection, HostSide& side, const std::string& fingerprint, bool refuse_anyway,
                    const char* refusal) {
    // A failed ASSERT returns from this function only, and on the host's thread; the test is still
    // marked as failed.
    auto hello = connection.read_frame();
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->kind, 1);
    side.hello = hello->json();
    // A hello without an id gives an empty string here, and the proof is then checked against
    // that.
    std::string id = side.hello.value("id", "");
    ASSERT_TRUE(connection.write_json(2, {{"auto_idle", true}, {"host", kHostId}, {"nonce", side.nonce}, {"v", 3}}));

    auto proof = connection.read_frame();
    ASSERT_TRUE(proof);
    // Stays false for a proof of any other kind, which is then refused as a bad one.
    bool valid = false;
    bool paired = false;
    // Kind 3 comes from a phone that already holds a token, so paired stays false and no new token
    // is issued.
    if (proof->kind == 3) {
        valid = proof->json().value("mac", "") == phone_auth_mac(kToken, side.nonce, fingerprint, id);
    } else if (proof->kind == 7) {
        valid = proof->json().value("proof", "") == phone_qr_proof(kSecret, side.nonce, fingerprint, id);
        paired = true;
    } else if (proof->kind == 8) {
        // The order matters in the code exchange: the phone commits to its value before it sees
        // the host's and reveals it afterwards, so neither side can pick a value to steer the
        // code.
        std::string commitment = proof->json().value("c", "");
        ASSERT_TRUE(connection.write_json(9, {{"n", side.host_value}}));
        auto reveal = connection.read_frame();
        ASSERT_TRUE(reveal);
        ASSERT_EQ(reveal->kind, 10);
        side.reveal = reveal->json().value("r", "");
        // The reveal must be 64 characters long and hash to the commitment sent earlier.
        valid = side.reveal.size() == 64 && code_commitment(side.reveal) == commitment;
        paired = true;
    }
    // refuse_anyway turns down a phone whose proof is right, as in the "denied" case. A bad proof
    // with no refusal text given is answered with "bad_proof".
    if (!valid || refuse_anyway) {
        connection.write_json(6, {{"error", refusal ? refusal : "bad_proof"}});
        connection.close_notify();
        return;
    }
    // The token goes out before the kind 5 frame, matching a phone that calls read_token() and
    // then await_session().
    if (paired) {
        ASSERT_TRUE(connection.write_json(11, {{"token", side.token}}));
    }
    // Fills the key with f0, ef, ee and so on down to d1, so that bytes in the wrong order would
    // show. It is set before kind 20 announces it.
    for (std::size_t i = 0; i < side.motion_key.size(); ++i) side.motion_key[i] = static_cast<std::uint8_t>(0xf0 - i);
    ASSERT_TRUE(connection.write_json(
        5, {{"caps", {"kbd", "mouse", "motion"}}, {"host", kHostId}, {"name", "PC"}, {"os", "windows"}, {"version", "1"}}));
    ASSERT_TRUE(connection.write_json(
        20, {{"key", to_hex(side.motion_key)}, {"port", side.motion_port}, {"sid", to_hex(side.motion_sid)}}));
}

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class PhoneHandshake : public testing::TestWithParam<HandshakeCase> {};

// Takes one phone through hello, proof and admission or refusal against host_handshake(), then
// compares what each side recorded about the other.
TEST_P(PhoneHandshake, SpeaksEachAdmissionPath) {
    const auto& c = GetParam();
    HostIdentity identity;
    HostSide side;
    FakeHost host(identity, [&](HostConnection& connection) {
        host_handshake(connection, side, identity.fingerprint, c.refusal != nullptr, c.refusal);
    });

    auto options = options_for(host, identity.fingerprint);
    options.motion = true;
    options.auto_idle = true;
    options.preset_mirror = true;
    options.token = c.phone_token;
    TestPhone phone(options);
    ASSERT_TRUE(phone.connect());
    auto hello = phone.hello();
    ASSERT_TRUE(hello) << hello.error();
    EXPECT_EQ(hello->nonce, side.nonce);
    EXPECT_EQ(hello->host, kHostId);
    EXPECT_TRUE(hello->auto_idle);

    // An expected needs a starting value; only the code case replaces it, and only that case looks
    // inside it later.
    std::expected<CodePairing, std::string> code = std::unexpected("not run");
    switch (c.method) {
        case HandshakeCase::returning: ASSERT_TRUE(phone.prove()); break;
        case HandshakeCase::qr: ASSERT_TRUE(phone.pair_qr(kSecret)); break;
        case HandshakeCase::code:
            code = phone.pair_code();
            ASSERT_TRUE(code) << code.error();
            break;
    }
    // Only a pairing that succeeds yields a token: a returning phone already has one, and a
    // refused phone gets kind 6 instead.
    if (c.method != HandshakeCase::returning && c.refusal == nullptr) {
        auto token = phone.read_token();
        ASSERT_TRUE(token) << token.error();
        EXPECT_EQ(*token, side.token);
        EXPECT_EQ(phone.token(), side.token);
    }
    auto session = phone.await_session();
    // From here on side.hello and side.reveal can be compared, as the thread that wrote them has
    // ended.
    host.join();

    // Compares the whole object, so a missing, extra or renamed field fails. The preset_mirror
    // option travels as a string, not as true.
    EXPECT_EQ(side.hello, (nlohmann::json{{"v", 3},
                                          {"id", phone.id()},
                                          {"name", "Test Phone"},
                                          {"model", "Test Model"},
                                          {"os", "android"},
                                          {"app", "1.0.0"},
                                          {"aid", "test-phone"},
                                          {"preset_mirror", "preset_mirror_v1"},
                                          {"motion", true},
                                          {"auto_idle", true}}));
    if (c.method == HandshakeCase::code) {
        EXPECT_EQ(code->reveal, side.reveal);
        EXPECT_EQ(code->host_value, side.host_value);
        // Recomputed from what the host saw, so it proves that both screens would show the same
        // code.
        EXPECT_EQ(code->code, code_text(code_number(identity.fingerprint, phone.id(), side.reveal, side.host_value)));
    }
    if (c.refusal != nullptr) {
        ASSERT_FALSE(session);
        // The phone puts "refused:" before the host's text, for example "refused:denied".
        EXPECT_EQ(session.error(), std::string("refused:") + c.refusal);
        return;
    }
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->status.value("host", ""), kHostId);
    ASSERT_TRUE(session->motion);
    EXPECT_EQ(session->motion->key, side.motion_key);
    EXPECT_EQ(session->motion->sid, side.motion_sid);
    EXPECT_EQ(session->motion->port, side.motion_port);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PhoneHandshake,
    testing::Values(HandshakeCase{"ReturningPhoneProvesWithToken", HandshakeCase::returning, kToken, nullptr},
                    HandshakeCase{"ReturningPhoneWithWrongTokenIsRefused", HandshakeCase::returning,
                                  std::string(64, 'a'), "not_paired"},
                    HandshakeCase{"QrPairingReceivesToken", HandshakeCase::qr, "", nullptr},
                    HandshakeCase{"CodePairingShowsTheHostsCode", HandshakeCase::code, "", nullptr},
                    HandshakeCase{"CodePairingDenied", HandshakeCase::code, "", "denied"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the session

// A phone admitted by the scripted host, for the tests of what follows the handshake.
class AdmittedPhone : public testing::Test {
protected:
    // Runs the handshake, then `session` on the host's thread.
    void start(std::function<void(HostConnection&)> session, std::uint16_t motion_port = 47821,
               std::string bind_address = {}) {
        // Set before the host is created, because its thread reads the port while it plays the
        // handshake.
        side_.motion_port = motion_port;
        // The session is moved into the host's script and runs after the handshake on the same
        // connection; when it returns, the host drops the connection.
        host_.emplace(identity_, [this, session = std::move(session)](HostConnection& connection) {
            host_handshake(connection, side_, identity_.fingerprint, false, nullptr);
            session(connection);
        });
        auto options = options_for(*host_, identity_.fingerprint);
        options.token = kToken;
        options.motion = true;
        options.bind_address = std::move(bind_address);
        phone_.emplace(options);
        ASSERT_TRUE(phone_->connect());
        ASSERT_TRUE(phone_->hello());
        ASSERT_TRUE(phone_->prove());
        auto session_start = phone_->await_session();
        ASSERT_TRUE(session_start) << session_start.error();
    }

    // The order of these members matters. They are destroyed from the last to the first, so host_
    // joins its thread while identity_ and side_, which that thread uses, still exist.
    HostIdentity identity_;
    HostSide side_;
    std::optional<FakeHost> host_;
    std::optional<TestPhone> phone_;
};

struct SessionFrameCase {
    const char* name;
    // Sends one frame through the phone; kind and payload are what the host must then read.
    std::function<std::expected<void, std::string>(TestPhone&)> send;
    std::uint8_t kind;
    std::vector<std::uint8_t> payload;
};

// Sends each frame in turn and compares what arrives with bytes written out by hand. Signed values
// travel as two's complement, so a move of -3 is fd; the consumer usage 01E9 goes low byte first
// as e9, 01, while the motion sequence goes high byte first.
TEST_F(AdmittedPhone, SessionFramesLeaveByteForByte) {
    const std::vector<SessionFrameCase> cases = {
        {"KeyboardShiftA", [](TestPhone& p) { return p.send_report(keyboard_report(kLeftShift, {0x04})); }, 17,
         {1, 0x02, 0, 0x04, 0, 0, 0, 0, 0}},
        {"MouseMoveAndWheel", [](TestPhone& p) { return p.send_report(mouse_report(0b101, -3, 4, -1, 2)); }, 17,
         {2, 0b101, 0xfd, 0x04, 0xff, 0x02}},
        {"ConsumerUsageLittleEndian", [](TestPhone& p) { return p.send_report(consumer_report(0x01E9)); }, 17,
         {3, 0xE9, 0x01}},
        {"GamepadAxesHatButtons",
         [](TestPhone& p) {
             // Neighbouring fields hold different values, so swapping two of them would change the
             // payload.
             return p.send_report(gamepad_report({.left_x = 0, .left_y = 255, .right_x = 129, .right_y = 128,
                                                  .left_trigger = 10, .right_trigger = 255, .hat = 2,
                                                  .buttons_low = 0x01, .buttons_high = 0x08}));
         },
         17, {4, 0, 255, 129, 128, 10, 255, 2, 0x01, 0x08}},
        {"TextAsGiven", [](TestPhone& p) { return p.send_text("h\xC3\xA9\xFF"); }, 19, {'h', 0xC3, 0xA9, 0xFF}},
        {"MotionSampleSequenceBigEndian",
         [](TestPhone& p) { return p.send_motion(0x0102030405060708, motion_report(-1, 2, 1)); }, 21,
         {1, 2, 3, 4, 5, 6, 7, 8, 1, 0xff, 2, 0, 0}},
        {"Ping", [](TestPhone& p) { return p.send_ping("abc"); }, 32, {'a', 'b', 'c'}},
        {"Layout", [](TestPhone& p) { return p.send_layout("de-DE"); }, 68, vec(R"({"layout":"de-DE"})")},
        {"BluetoothStatus", [](TestPhone& p) { return p.send_bluetooth_status({{"linked", true}}); }, 69,
         vec(R"({"linked":true})")},
        {"WakeRequest", [](TestPhone& p) { return p.send_wake_request(); }, 73, {}},
        {"LargestFrame",
         [](TestPhone& p) { return p.send_frame(99, std::vector<std::uint8_t>(65535, 0x5a)); }, 99,
         std::vector<std::uint8_t>(65535, 0x5a)},
        {"Close", [](TestPhone& p) { return p.send_close(); }, 48, {}},
    };
    std::vector<HostFrame> received;
    start([&](HostConnection& connection) {
        while (auto frame = connection.read_frame()) {
            received.push_back(*frame);
            // Kind 48 ends the loop, so the close case has to stay last in the table; frames sent
            // after it would not be read.
            if (frame->kind == 48) break;
        }
    });
    for (const auto& c : cases) ASSERT_TRUE(c.send(*phone_)) << c.name;
    // One byte more than the length field can express. The phone must refuse it without sending
    // anything, or the count of received frames below would be off.
    EXPECT_EQ(phone_->send_frame(99, std::vector<std::uint8_t>(65536)).error(), "too_long");
    host_->join();

    ASSERT_EQ(received.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(received[i].kind, cases[i].kind);
        EXPECT_EQ(received[i].payload, cases[i].payload);
    }
}

TEST_F(AdmittedPhone, MotionDatagramGoesToTheSetUpPortUnderItsKeyAndSid) {
    // Created before start(), which needs its port for the host's motion setup.
    UdpReceiver udp;
    start([](HostConnection&) {}, udp.port());
    std::array<MotionReport, 3> samples{motion_report(1, 1), motion_report(2, 2), motion_report(3, 3)};
    ASSERT_TRUE(phone_->send_motion_datagram(9, samples));

    auto datagram = udp.receive();
    ASSERT_TRUE(datagram);
    // Three samples give 37 + 15 = 52 bytes.
    EXPECT_EQ(datagram->size(), 37u + 5 * samples.size());
    // Sealing has no random part, as its nonce comes from the counter, so sealing the same inputs
    // again gives the same bytes.
    EXPECT_EQ(*datagram, seal_motion_datagram(side_.motion_key, side_.motion_sid, 9, samples));
}

TEST_F(AdmittedPhone, BindAddressIsWhereTcpAndUdpLeaveFrom) {
    UdpReceiver udp;
    start([](HostConnection&) {}, udp.port(), "127.0.0.7");
    EXPECT_TRUE(phone_->local_endpoint().starts_with("127.0.0.7:")) << phone_->local_endpoint();

    std::array<MotionReport, 1> sample{motion_report(1, 0)};
    ASSERT_TRUE(phone_->send_motion_datagram(1, sample));
    // Takes the first datagram off the socket, so that the next receive() returns the one sent
    // from the other address.
    ASSERT_TRUE(udp.receive());
    EXPECT_EQ(udp.last_sender_address(), "127.0.0.7");

    // Builds the sealed datagram without sending it, so the same bytes can leave from an address
    // that is not the phone's.
    auto datagram = phone_->motion_datagram(2, sample);
    ASSERT_TRUE(datagram);
    ASSERT_TRUE(send_udp_datagram("127.0.0.1", udp.port(), *datagram, "127.0.0.9"));
    auto foreign = udp.receive();
    ASSERT_TRUE(foreign);
    EXPECT_EQ(*foreign, *datagram);
    EXPECT_EQ(udp.last_sender_address(), "127.0.0.9");
}

TEST_F(AdmittedPhone, PingWaitsPastOtherFramesForItsPong) {
    start([](HostConnection& connection) {
        auto ping = connection.read_frame();
        ASSERT_TRUE(ping);
        // Arrives ahead of the pong, so ping() succeeds only if it passes over frames of other
        // kinds.
        connection.write_json(67, {{"layout", "en-US"}, {"layouts", {"en-US"}}});
        connection.write_frame(33, ping->payload);
    });
    EXPECT_TRUE(phone_->ping("p-1"));
}

TEST_F(AdmittedPhone, FrameOfAnotherKindStaysUnread) {
    start([](HostConnection& connection) {
        connection.write_json(74, {{"caps", {"kbd"}}});
        connection.write_json(48, {{"reason", "taken_over"}});
    });
    // Kind 74 is waiting, so the call fails and names that kind; the frame must still be there for
    // read_frame() to return next.
    auto pong = phone_->expect_frame(33);
    ASSERT_FALSE(pong);
    EXPECT_EQ(pong.error(), "unexpected:74");
    auto caps = phone_->read_frame();
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->kind, 74);
    EXPECT_EQ(phone_->read_close_reason(), "taken_over");
}

TEST_F(AdmittedPhone, PartFrameAtTheDeadlineIsReadWholeLater) {
    std::promise<void> go;
    auto gone = go.get_future();
    start([&](HostConnection& connection) {
        // Kind 70 with length 0, 10, then the ten characters of "half and x".
        std::vector<std::uint8_t> bytes{70, 0, 10, 'h', 'a', 'l', 'f', ' ', 'a', 'n', 'd', ' ', 'x'};
        // Six bytes are the header and "hal", so the phone's first read runs out of time in the
        // middle of the payload.
        connection.write_raw(std::span(bytes).first(6));
        // Holds back the rest until the phone has timed out; the limit lets the script end if the
        // test never gets that far.
        if (gone.wait_for(5s) != std::future_status::ready) return;
        connection.write_raw(std::span(bytes).subspan(6));
    });
    // A timeout must keep the bytes already read. If they were dropped, the next read would take
    // "f and x" for a header.
    auto early = phone_->read_frame(100ms);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "timeout");
    go.set_value();
    auto frame = phone_->read_frame();
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->kind, 70);
    EXPECT_EQ(frame->text(), "half and x");
}

TEST_F(AdmittedPhone, FramesSharingOneRecordAreReadInOrder) {
    start([](HostConnection& connection) {
        // Three frames in a row: kind 33 with "a", kind 72 with "{}", and the header of kind 6
        // announcing the 19 characters of the refusal text.
        std::vector<std::uint8_t> bytes{33, 0, 1, 'a', 72, 0, 2, '{', '}', 6, 0, 19};
        std::string refusal = R"({"error":"revoked"})";
        bytes.insert(bytes.end(), refusal.begin(), refusal.end());
        // One write puts the frames into one TLS record, so the phone must keep what is left over
        // after the first frame for the reads that follow.
        connection.write_raw(bytes);
    });
    auto first = phone_->read_frame();
    auto second = phone_->read_frame();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->kind, 33);
    EXPECT_EQ(first->text(), "a");
    EXPECT_EQ(second->kind, 72);
    EXPECT_EQ(second->text(), "{}");
    EXPECT_EQ(phone_->read_refusal(), "revoked");
}

// Two ways for the host to end the stream, and the error that a read must then give.
struct HostEndCase {
    const char* name;
    bool close_notify;
    const char* read_error;
};

void PrintTo(const HostEndCase& c, std::ostream* os) { *os << c.name; }

// Uses WithParamInterface because AdmittedPhone already derives from testing::Test; TestWithParam
// would bring in a second Test base.
class HostEnd : public AdmittedPhone, public testing::WithParamInterface<HostEndCase> {};

TEST_P(HostEnd, EndOfStreamIsToldApart) {
    // The parameter is copied into the lambda here, since the script runs on the host's thread.
    start([notify = GetParam().close_notify](HostConnection& connection) {
        connection.write_json(48, {{"reason", "quit"}});
        // Without the notification the socket is simply closed, which TLS cannot tell from data
        // being cut off, hence "truncated".
        if (notify) connection.close_notify();
    });
    auto frame = phone_->read_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, 48);
    frame = phone_->read_frame();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), GetParam().read_error);
    EXPECT_FALSE(phone_->connected());
    // The short limit shows that the stored end is returned again and not a "timeout".
    EXPECT_EQ(phone_->read_frame(10ms).error(), GetParam().read_error) << "the end stays the answer";
}

TEST_P(HostEnd, WaitClosedHandsBackWhatCameBeforeTheEnd) {
    start([notify = GetParam().close_notify](HostConnection& connection) {
        connection.write_json(48, {{"reason", "quit"}});
        if (notify) connection.close_notify();
    });
    // Either way of ending counts as closed for this call, unlike read_frame(), and the frames
    // that came before it are returned.
    auto frames = phone_->wait_closed();
    ASSERT_TRUE(frames) << frames.error();
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ((*frames)[0].kind, 48);
}

INSTANTIATE_TEST_SUITE_P(Ends, HostEnd,
                         testing::Values(HostEndCase{"CloseNotification", true, "closed"},
                                         HostEndCase{"DroppedConnection", false, "truncated"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers a phone that has connected by TCP but not begun TLS, where a plain hang-up is the end to
// expect.
TEST(BeforeTls, WaitClosedSeesTheHostHangUp) {
    // A listener that accepts and hangs up at once, as a host does when its deadline passes.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Listening starts before the phone connects, so the kernel queues the connection even if the
    // thread has not reached accept() yet.
    ASSERT_EQ(::listen(listener, 1), 0);
    std::thread host([listener] {
        int connection = ::accept(listener, nullptr, nullptr);
        if (connection >= 0) ::close(connection);
    });

    PhoneOptions options;
    options.port = ntohs(address.sin_port);
    TestPhone phone(options);
    // Stops before TLS, so no pin is set in the options.
    ASSERT_TRUE(phone.connect_tcp());
    auto ended = phone.wait_closed(3s);
    host.join();
    ::close(listener);
    EXPECT_TRUE(ended) << ended.error();
    EXPECT_FALSE(phone.connected());
}

// ---------------------------------------------------------------- discovery

TEST(Discovery, ProbeIsTheMagicPaddedToItsSizeAndTheReplyComesBack) {
    UdpReceiver responder;
    std::vector<std::uint8_t> seen;
    std::thread answer([&] {
        // The wait has a default limit of 2 s, so the thread ends and the join below returns even
        // if no probe arrives.
        if (auto probe = responder.receive()) {
            seen = *probe;
            responder.reply(R"({"app":"mirevo"})");
        }
    });
    auto reply = probe_discovery(responder.port(), discovery_probe(), 3s);
    // The thread writes seen, so it is examined only after the join.
    answer.join();

    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, R"({"app":"mirevo"})");
    // Eleven bytes of magic and 117 zeros make 128.
    ASSERT_EQ(seen.size(), 128u);
    EXPECT_EQ(std::string(seen.begin(), seen.begin() + 11), "MVDISCOVER3");
    EXPECT_TRUE(std::all_of(seen.begin() + 11, seen.end(), [](std::uint8_t b) { return b == 0; }));
    // The size can be chosen, so a test can also build a probe one byte short of the usual one.
    EXPECT_EQ(discovery_probe(127).size(), 127u);
}

TEST(Discovery, SilenceIsATimeout) {
    // Holds the port open without answering. With no socket there the kernel could report the port
    // as unreachable, which is not the silence tested here.
    UdpReceiver silent;
    auto reply = probe_discovery(silent.port(), discovery_probe(), 100ms);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "timeout");
}

}  // namespace
}  // namespace mirevo::test
