// The connection task and its handshake, end to end over loopback with the test phone:
// version refusals, returning phones, QR and code pairing with their refusals, the
// deadline, eviction, and the registry rules around a new phone's token.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto/digest.hpp"
#include "core/server/handshake.hpp"
#include "core/server/pairing_completion.hpp"
#include "core/server/registry.hpp"
#include "core/server/registry_saver.hpp"
#include "core/server/session_table.hpp"
#include "tests/core/server/link_fixture.hpp"

namespace mirevo::test {
namespace {

using namespace std::chrono_literals;
using Refused = ServerEvent::Refused;

// Frame kinds are given as numbers here, so the tests pin the values that go over the wire.
constexpr std::uint8_t kHelloKind = 1;
constexpr std::uint8_t kErrorKind = 6;

std::string upper(std::string text) {
    // The lambda takes an unsigned char because toupper is undefined for negative values, which a
    // plain char can hold.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Builds a filter for next_event. The reason is captured by value, because the returned lambda
// outlives the parameter.
auto refused(std::string reason) {
    return [reason](const Refused& event) { return event.reason == reason; };
}

// ---- hello and version

struct VersionCase {
    const char* label;
    // The hello as raw text, so that a case can send 3.0 or something that is no object at all.
    std::string hello;
    // Only the application learns this reason. The phone reads the same version object in each
    // case.
    const char* reason;
};

class HelloVersion : public LinkFixture, public ::testing::WithParamInterface<VersionCase> {};

// Follows one refusal through: connect, send the hello, read the error frame, see the connection
// close, then find the event with the finer reason.
TEST_P(HelloVersion, IsRefusedWithTheVersionObject) {
    TestPhone phone(phone_options());
    ASSERT_TRUE(phone.connect().has_value());
    ASSERT_TRUE(phone.send_frame(kHelloKind, GetParam().hello).has_value());
    auto frame = phone.read_frame();
    ASSERT_TRUE(frame.has_value()) << frame.error();
    EXPECT_EQ(frame->kind, kErrorKind);
    EXPECT_EQ(frame->text(), R"({"error":"version","max":3,"min":3})");
    EXPECT_TRUE(phone.wait_closed().has_value());
    EXPECT_TRUE(next_event<Refused>(refused(GetParam().reason)).has_value());
}

// A well-formed id, so that the version is the only thing wrong in the cases that use it.
const std::string kHelloId = R"("id":"0123456789abcdef0123456789abcdef")";

// Only the integer 3 is accepted. A 3.0 or the text "3" counts as an older phone, as does a hello
// with no version or one that is no object, while 4 counts as a newer one.
INSTANTIATE_TEST_SUITE_P(
    Handshake, HelloVersion,
    ::testing::Values(VersionCase{"Two", "{\"v\":2," + kHelloId + "}", "version_phone_older"},
                      VersionCase{"ThreePointZero", "{\"v\":3.0," + kHelloId + "}", "version_phone_older"},
                      VersionCase{"Text", "{\"v\":\"3\"," + kHelloId + "}", "version_phone_older"},
                      VersionCase{"Four", "{\"v\":4," + kHelloId + "}", "version_phone_newer"},
                      VersionCase{"Array", "[3]", "version_phone_older"},
                      VersionCase{"EmptyObject", "{}", "version_phone_older"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(LinkFixture, HostHelloCarriesAutoIdleOnlyForTrue) {
    // The null stands for a hello without the key. The 1 shows that a value which is merely truthy
    // does not count as true.
    const std::vector<std::pair<nlohmann::json, bool>> cases = {{true, true}, {1, false}, {nullptr, false}};
    for (const auto& [value, expected] : cases) {
        TestPhone phone(phone_options());
        ASSERT_TRUE(phone.connect().has_value());
        auto hello = phone.hello_message();
        if (value.is_null()) {
            hello.erase("auto_idle");
        } else {
            hello["auto_idle"] = value;
        }
        ASSERT_TRUE(phone.send_json(kHelloKind, hello).has_value());
        auto host = phone.read_host_hello();
        ASSERT_TRUE(host.has_value()) << host.error();
        // Checks that the key is absent for the false cases, not that it is sent as false.
        EXPECT_EQ(host->message.contains("auto_idle"), expected) << value;
        EXPECT_EQ(host->host, server_->host_id);
        EXPECT_TRUE(is_lower_hex(host->nonce, 64));
    }
}

// Three ways to leave the protocol: a first frame that is no hello, a hello whose id is in
// capitals, and a ping where the proof is due. Each is told "protocol" and then closed.
TEST_F(LinkFixture, FramesThatAreNoHandshakeAreProtocolWithoutAnEvent) {
    struct Case {
        std::uint8_t kind;
        std::string payload;
    };
    // A first frame of another kind, a bad id, and a second frame of another kind.
    for (const Case& c : {Case{3, "{}"}, Case{kHelloKind, R"({"v":3,"id":"ABCDEF0123456789ABCDEF0123456789"})"}}) {
        TestPhone phone(phone_options());
        ASSERT_TRUE(phone.connect().has_value());
        ASSERT_TRUE(phone.send_frame(c.kind, c.payload).has_value());
        EXPECT_EQ(phone.read_refusal(), "protocol");
        EXPECT_TRUE(phone.wait_closed().has_value());
    }
    TestPhone phone(phone_options());
    ASSERT_TRUE(phone.connect().has_value());
    ASSERT_TRUE(phone.hello().has_value());
    ASSERT_TRUE(phone.send_ping().has_value());
    EXPECT_EQ(phone.read_refusal(), "protocol");
    EXPECT_TRUE(phone.wait_closed().has_value());
    // Counted after all three refusals, so none of them reached the application.
    EXPECT_EQ(count_of<Refused>(), 0u);
}

// A hello of up to 8 KiB is read; one announcing more is "protocol" at once, before its
// payload arrives (the phone sends only the header of the longest one).
TEST_F(LinkFixture, AHelloLongerThan8KiBIsRefusedBeforeItIsRead) {
    struct Case {
        std::size_t size;
        bool whole;  // the payload is sent after its header
        const char* outcome;
    };
    for (const Case& c : {Case{8192, true, "greeted"}, Case{8193, true, "protocol"}, Case{65535, false, "protocol"}}) {
        TestPhone phone(phone_options());
        ASSERT_TRUE(phone.connect().has_value());
        nlohmann::json hello = phone.hello_message();
        hello["padding"] = "";
        // Measured with the padding key present but empty, so each added letter makes the text
        // exactly one byte longer. The letter x needs no escaping, which keeps the sum right.
        const std::size_t bare = hello.dump().size();
        ASSERT_LE(bare, c.size);
        hello["padding"] = std::string(c.size - bare, 'x');
        const std::string payload = hello.dump();
        ASSERT_EQ(payload.size(), c.size);
        if (c.whole) {
            ASSERT_TRUE(phone.send_frame(kHelloKind, payload).has_value());
        } else {
            // A frame header is the kind and then the length, high byte first. For 65535 both
            // length bytes are FF.
            const std::uint8_t header[] = {kHelloKind, static_cast<std::uint8_t>(c.size >> 8),
                                           static_cast<std::uint8_t>(c.size & 0xff)};
            ASSERT_TRUE(phone.send_raw(header).has_value());
        }
        // In the header-only case the payload never comes, so a host that waited for it would let
        // this read run out after two seconds.
        auto frame = phone.read_frame(Millis(2000));
        ASSERT_TRUE(frame.has_value()) << c.size << ": " << frame.error();
        if (std::string_view(c.outcome) == "greeted") {
            // Kind 2 is the host's own hello, so the longest permitted hello was read and
            // answered.
            EXPECT_EQ(frame->kind, 2) << c.size;
        } else {
            EXPECT_EQ(frame->kind, kErrorKind) << c.size;
            EXPECT_EQ(frame->text(), R"({"error":"protocol"})") << c.size;
            EXPECT_TRUE(phone.wait_closed().has_value()) << c.size;
        }
    }
}

// ---- returning phones

TEST_F(LinkFixture, ReturningPhoneIsAdmittedWithItsStoredRecord) {
    start_link({make_phone(1), make_phone(2)});
    // Moves the clock away from the stored times, so that the new last_seen can be told from the
    // old one.
    clock_->advance(100s);
    TestPhone phone = paired_phone(2);
    auto session = phone.connect_paired();
    ASSERT_TRUE(session.has_value()) << session.error();

    auto started = next_event<ServerEvent::SessionStarted>();
    ASSERT_TRUE(started.has_value());
    // The whole event is compared, with the name and the other details of the record. The four
    // flags at its end must all be false for a phone that returns.
    EXPECT_EQ(*started, (ServerEvent::SessionStarted{make_phone(2).id, "Phone 2", "android", "1.0.0", "test-phone",
                                                     false, false, false, false}));
    // Stamped at the announce; nothing else of the record changed.
    Phone expected = make_phone(2);
    expected.last_seen = clock_->unix_now();
    EXPECT_EQ(memory_phone(expected.id), expected);
    // Coming back is not a pairing, so no result of one may be announced.
    EXPECT_EQ(count_of<ServerEvent::PairingResult>(), 0u);
}

class ReturningPhone : public LinkFixture {
protected:
    void SetUp() override { start_link({make_phone(1)}); }

    // A phone of the registry's id that proves itself with the MAC of `key`.
    std::string prove_with(const std::string& id, const std::string& key, bool upper_case = false) {
        // The phone says hello under `id` but makes its proof with `key`, so a case can spoil
        // either one alone.
        TestPhone phone(phone_options(id, key));
        // Problems come back as text instead of ending the test, so the caller's comparison prints
        // the step that broke.
        if (!phone.connect().has_value() || !phone.hello().has_value()) return "no hello";
        // The proof binds the token to a nonce, the server's fingerprint and the phone's id, and
        // is made only after the hellos have been exchanged.
        std::string mac = phone_auth_mac(key, phone.nonce(), server_->fingerprint_hex, id);
        if (upper_case) mac = upper(mac);
        if (!phone.send_json(3, {{"mac", mac}}).has_value()) return "no send";
        auto refusal = phone.read_refusal();
        return refusal ? *refusal : refusal.error();
    }

    // Tries the stored phone with its right token. A refusal comes back with the prefix
    // "refused:", unlike the bare reason that prove_with returns.
    std::string right_phone() {
        TestPhone phone = paired_phone(1);
        auto session = phone.connect_paired();
        return session ? std::string("admitted") : session.error();
    }

    const Phone stored_ = make_phone(1);
    const IpAddress loopback_ = IpAddress::v4({127, 0, 0, 1});
};

// Each wrong proof gets the same answer, so a phone cannot tell an unknown id from a wrong token.
// All connections come from one address, which is why the right phone is held back by the failure
// before it.
TEST_F(ReturningPhone, WrongProofsAreNotPairedAndMakeTheAddressWait) {
    struct Case {
        const char* label;
        std::string id;
        std::string key;
        bool upper_case;
    };
    const std::vector<Case> cases = {
        {"WrongToken", stored_.id, std::string(64, 'c'), false},
        {"UpperCaseMac", stored_.id, stored_.token, true},
        {"UnknownPhone", std::string(32, 'e'), stored_.token, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case gets a freshly started link, so no wait is carried over from the case before.
        start_link({make_phone(1)});
        EXPECT_EQ(prove_with(c.id, c.key, c.upper_case), "not_paired");
        EXPECT_TRUE(next_event<Refused>(refused("not_paired")).has_value());
        // The address waits now, whatever it sends after its hello: even the right MAC.
        EXPECT_EQ(right_phone(), "refused:rate_limited");
        EXPECT_TRUE(next_event<Refused>(refused("rate_limited")).has_value());
        // The first wait is one second of the fake clock, so the same phone passes as soon as the
        // clock has moved that far.
        clock_->advance(1s);
        EXPECT_EQ(right_phone(), "admitted");
        // A proven MAC forgets the address's wait.
        EXPECT_FALSE(find_backoff(*server_->state.lock(), loopback_).has_value());
    }
}

// Traced on the fake clock: a failure at 0 s blocks until 1 s, and a second one at 1 s blocks
// until 3 s. The right phone is therefore refused at 2 s and admitted at 3 s, which also shows
// that a try refused during the wait does not lengthen it.
TEST_F(ReturningPhone, WaitDoublesWithEachFailure) {
    EXPECT_EQ(prove_with(stored_.id, std::string(64, 'c')), "not_paired");  // waits 1 s
    clock_->advance(1s);
    EXPECT_EQ(prove_with(stored_.id, std::string(64, 'c')), "not_paired");  // waits 2 s
    clock_->advance(1s);
    EXPECT_EQ(right_phone(), "refused:rate_limited");
    clock_->advance(1s);
    EXPECT_EQ(right_phone(), "admitted");
}

// ---- QR pairing

TEST_F(LinkFixture, QrPairingAdmitsANewPhoneAndSavesItBeforeItsToken) {
    const auto secret = open_window();
    TestPhone phone(phone_options());
    auto session = phone.connect_and_pair_qr(secret);
    ASSERT_TRUE(session.has_value()) << session.error();
    ASSERT_TRUE(is_lower_hex(phone.token(), 64));

    // The records are compared whole, so the fields left alone here must keep their defaults in
    // the stored record too.
    Phone expected;
    expected.id = phone.id();
    expected.name = "Test Phone";
    expected.model = "Test Model";
    expected.token = phone.token();
    expected.paired_at = clock_->unix_now();
    expected.last_seen = clock_->unix_now();
    EXPECT_EQ(memory_phones(), std::vector<Phone>{expected});
    // The file holds the very token the phone was given, so the phone can return after a restart
    // of the host.
    EXPECT_EQ(saved_phones(), std::vector<Phone>{expected});

    // Waiting for the result first makes sure the events before it have been collected. The
    // positions below are looked up among the events seen so far.
    ASSERT_TRUE(next_event<ServerEvent::PairingResult>().has_value());
    const auto started = position_of<ServerEvent::SessionStarted>([](const auto& e) { return e.paired_now; });
    const auto result = position_of<ServerEvent::PairingResult>(
        [](const auto& e) { return e.reason == "paired" && e.method == "qr"; });
    EXPECT_GE(started, 0);
    // The session is announced before the result of the pairing. Since the first position is not
    // negative, a missing result would fail here as well.
    EXPECT_GT(result, started);
    EXPECT_GE(position_of<ServerEvent::Changed>([](const auto&) { return true; }), 0);
    // The count of running pairings must come back to zero once the pairing is over.
    EXPECT_EQ(server_->state.lock()->pairings_in_progress, 0u);

    // The token works from now on.
    phone.drop();
    // Connects anew with the id and token the phone received, this time as a returning phone
    // without any window secret.
    auto again = phone.connect_paired();
    EXPECT_TRUE(again.has_value()) << again.error();
}

// Runs the QR proof against a window that is missing, expired or open. Only the wrong proof in an
// open window is recorded as a failure. A closed window is refused without counting against the
// address.
TEST_F(LinkFixture, QrProofRefusals) {
    struct Case {
        const char* label;
        bool open;
        std::chrono::seconds later;  // fake time passing after the window opened
        bool right_secret;
        const char* reason;
        bool recorded;
    };
    const std::vector<Case> cases = {
        {"NoWindow", false, 0s, true, "pairing_closed", false},
        {"ExpiredWindow", true, 301s, true, "pairing_closed", false},
        {"WrongProof", true, 0s, false, "bad_proof", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        start_link({});
        std::array<std::uint8_t, 16> secret{};
        if (c.open) secret = open_window();
        clock_->advance(c.later);
        // One flipped bit is enough to spoil the proof, while the window stays open and valid.
        if (!c.right_secret) secret[0] ^= 1;
        TestPhone phone(phone_options());
        ASSERT_TRUE(phone.connect().has_value());
        ASSERT_TRUE(phone.hello().has_value());
        ASSERT_TRUE(phone.pair_qr(secret).has_value());
        EXPECT_EQ(phone.read_refusal(), c.reason);
        EXPECT_TRUE(next_event<Refused>(refused(c.reason)).has_value());
        EXPECT_EQ(server_->state.lock()->failures.size(), c.recorded ? 1u : 0u);
        EXPECT_TRUE(memory_phones().empty());
    }
}

// ---- code pairing

class CodePairing : public LinkFixture {
protected:
    // Connects, says hello and runs commit, challenge and reveal; the host then asks its
    // user. Returns the request the application sees.
    std::optional<ServerEvent::SasRequested> ask(TestPhone& phone) {
        // Problems are reported by an empty optional, as the ASSERT macros return nothing and so
        // cannot be used in a function with a result.
        if (!phone.connect().has_value() || !phone.hello().has_value()) return std::nullopt;
        auto code = phone.pair_code();
        if (!code) {
            ADD_FAILURE() << code.error();
            return std::nullopt;
        }
        auto request = next_event<ServerEvent::SasRequested>();
        if (request) {
            // The code the user is shown must be the one the phone worked out, or the comparison
            // by eye would mean nothing.
            EXPECT_EQ(request->code, code->code);
        }
        return request;
    }
};

TEST_F(CodePairing, AllowedByTheUserPairsThePhone) {
    open_window();
    TestPhone phone(phone_options());
    auto request = ask(phone);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->name, "Test Phone");
    EXPECT_EQ(request->model, "Test Model");

    // Stands for the user's allow. The request number ties the answer to this one question, and
    // the token is sent only after it.
    resolve_sas(*server_, request->request, true);
    auto token = phone.read_token();
    ASSERT_TRUE(token.has_value()) << token.error();
    ASSERT_TRUE(phone.await_session().has_value());

    // The question ends for the application even when the answer was yes, so a dialog showing it
    // can be closed.
    EXPECT_TRUE(next_event<ServerEvent::SasEnded>([&](const auto& e) { return e.request == request->request; }));
    auto result = next_event<ServerEvent::PairingResult>();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (ServerEvent::PairingResult{"paired", "code"}));
    // As with a QR pairing, the result comes after the start of the session.
    EXPECT_GT(position_of<ServerEvent::PairingResult>([](const auto&) { return true; }),
              position_of<ServerEvent::SessionStarted>([](const auto&) { return true; }));
    ASSERT_TRUE(memory_phone(phone.id()).has_value());
    EXPECT_EQ(memory_phone(phone.id())->token, *token);
}

// Each case brings the host to the point where it waits for its user and then ends that wait in
// another way. Whatever the way, the phone reads a reason, the question is withdrawn and no phone
// is stored.
TEST_F(CodePairing, EndsWithoutAnAllowAreRefusedAndEndTheWait) {
    struct Case {
        const char* label;
        const char* reason;
        std::size_t sas_ended;  // SasEnded broadcasts for the request
    };
    const std::vector<Case> cases = {
        {"UserDeclines", "denied", 1},
        {"PhoneSpeaks", "denied", 1},
        {"WindowCloses", "denied", 2},
        {"NoAnswer", "timeout", 1},
        {"AllowAfterTheDeadline", "pairing_closed", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ServerConfig config = link_config();
        // This limit runs in real time, unlike the window's deadline, which follows the fake
        // clock. It is short so that NoAnswer ends soon, and the read below allows three seconds
        // for it.
        config.timing.sas_answer = 300ms;
        start_link({}, config);
        open_window();
        TestPhone phone(phone_options());
        auto request = ask(phone);
        ASSERT_TRUE(request.has_value());
        // The label picks the action. NoAnswer matches none of the branches and simply lets the
        // limit pass.
        const std::string label = c.label;
        if (label == "UserDeclines") resolve_sas(*server_, request->request, false);
        if (label == "PhoneSpeaks") {
            ASSERT_TRUE(phone.send_ping().has_value());
        }
        if (label == "WindowCloses") close_pairing_window(*server_);
        if (label == "AllowAfterTheDeadline") {
            clock_->advance(301s);  // nothing has ended the window yet
            // The allow comes too late: the window's deadline has passed on the fake clock, so it
            // is refused as closed although the user agreed.
            resolve_sas(*server_, request->request, true);
        }
        EXPECT_EQ(phone.read_refusal(Millis(3000)), c.reason);
        ASSERT_TRUE(next_event<Refused>(refused(c.reason)).has_value());
        std::size_t ended = 0;
        // Only the events collected up to the refusal are counted, so the refusal has to be
        // awaited first. Closing the window is the one case with two endings for the same request.
        for (const auto& event : seen_) {
            if (auto* e = std::get_if<ServerEvent::SasEnded>(&event.value)) ended += e->request == request->request;
        }
        EXPECT_EQ(ended, c.sas_ended);
        // A question left in this slot would make the next phone's code "busy".
        EXPECT_FALSE(server_->state.lock()->pending_sas.has_value());
        EXPECT_TRUE(memory_phones().empty());
    }
}

TEST_F(CodePairing, PhoneLeavingWhileAskedIsDenied) {
    open_window();
    TestPhone phone(phone_options());
    auto request = ask(phone);
    ASSERT_TRUE(request.has_value());
    // The connection is gone, so there is no frame to read and the outcome shows only in the
    // events.
    phone.drop();
    EXPECT_TRUE(next_event<ServerEvent::SasEnded>([&](const auto& e) { return e.request == request->request; }));
    EXPECT_TRUE(next_event<Refused>(refused("denied")).has_value());
}

TEST_F(CodePairing, SecondCodeWhileOneWaitsIsBusy) {
    open_window();
    TestPhone first(phone_options());
    ASSERT_TRUE(ask(first).has_value());

    PhoneOptions other = phone_options();
    // A different address makes it plain that the slot for a waiting code belongs to the whole
    // server and not to one address.
    other.bind_address = "127.0.0.2";
    TestPhone second(other);
    ASSERT_TRUE(second.connect().has_value());
    ASSERT_TRUE(second.hello().has_value());
    // The refusal comes in answer to the commit, so the second phone never gets a challenge or a
    // code to show.
    ASSERT_TRUE(second.pair_code_commit().has_value());
    EXPECT_EQ(second.read_refusal(), "busy");
    EXPECT_TRUE(next_event<Refused>(refused("busy")).has_value());
}

// Sets the counters of the open window by hand instead of making ten real attempts. With 10
// attempts used, the eleventh is refused for the window. With 3 used, all from one address, the
// fourth is refused for that address while the window still has room.
TEST_F(CodePairing, AttemptLimitsOfTheWindow) {
    struct Case {
        const char* label;
        std::uint32_t window_attempts;
        std::uint32_t address_attempts;
        // The two can differ: when the window has used up its attempts, the phone hears only that
        // pairing is closed, while the application is told about the limit.
        const char* told;   // what the phone reads
        const char* event;  // what the application sees
    };
    const std::vector<Case> cases = {
        {"TenthAllowedEleventhLimited", 10, 0, "pairing_closed", "pairing_limit"},
        {"FourthFromOneAddress", 3, 3, "rate_limited", "rate_limited"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        start_link({});
        open_window();
        {
            // The lock is held in a block of its own, so that it is free again before the phone's
            // handshake needs the state.
            auto state = server_->state.lock();
            state->window.attempts = c.window_attempts;
            if (c.address_attempts > 0) {
                state->window.attempts_by_address[IpAddress::v4({127, 0, 0, 1})] = c.address_attempts;
            }
        }
        TestPhone phone(phone_options());
        ASSERT_TRUE(phone.connect().has_value());
        ASSERT_TRUE(phone.hello().has_value());
        ASSERT_TRUE(phone.pair_code_commit().has_value());
        EXPECT_EQ(phone.read_refusal(), c.told);
        EXPECT_TRUE(next_event<Refused>(refused(c.event)).has_value());
    }
}

// The first reveal has the right length but does not fit the commit, and the second is one digit
// short. Both count as failed proofs. Text that is not JSON breaks the protocol instead and is not
// recorded.
TEST_F(CodePairing, BadRevealsAndTheirRecords) {
    struct Case {
        const char* label;
        std::string payload;  // of the kind 10
        const char* reason;
        bool recorded;
    };
    const std::vector<Case> cases = {
        {"HashDiffers", R"({"r":")" + std::string(64, 'd') + R"("})", "bad_proof", true},
        {"ShortReveal", R"({"r":")" + std::string(63, 'd') + R"("})", "bad_proof", true},
        {"NotJson", "{", "protocol", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        start_link({});
        open_window();
        TestPhone phone(phone_options());
        ASSERT_TRUE(phone.connect().has_value());
        ASSERT_TRUE(phone.hello().has_value());
        ASSERT_TRUE(phone.pair_code_commit().has_value());
        ASSERT_TRUE(phone.read_code_challenge().has_value());
        ASSERT_TRUE(phone.send_frame(10, c.payload).has_value());
        EXPECT_EQ(phone.read_refusal(), c.reason);
        EXPECT_EQ(server_->state.lock()->failures.size(), c.recorded ? 1u : 0u);
        // The attempt has finished: the window runs no attempt any more.
        EXPECT_EQ(server_->state.lock()->window.in_flight, 0u);
    }
}

// ---- the deadline

TEST_F(LinkFixture, HandshakeDeadlineCoversTlsAndEveryFrame) {
    ServerConfig config = link_config();
    // A short limit in real time, which each of the three silent phones below has to run into.
    config.timing.handshake = 400ms;
    start_link({}, config);

    // Silent before TLS: dropped without a frame or an event.
    TestPhone before_tls(phone_options());
    ASSERT_TRUE(before_tls.connect_tcp().has_value());
    // Without TLS there is no channel for an error frame, so the connection can only be closed.
    EXPECT_TRUE(before_tls.wait_closed(Millis(3000)).has_value());

    // Silent after TLS, or after the host's hello: "timeout".
    for (bool says_hello : {false, true}) {
        TestPhone phone(phone_options());
        ASSERT_TRUE(phone.connect().has_value());
        if (says_hello) {
            ASSERT_TRUE(phone.hello().has_value());
        }
        EXPECT_EQ(phone.read_refusal(Millis(3000)), "timeout");
        EXPECT_TRUE(next_event<Refused>(refused("timeout")).has_value());
    }
    // Two refusals for three timeouts: the phone that never began TLS was not announced.
    EXPECT_EQ(count_of<Refused>(), 2u);
}

// Once a code attempt has begun, staying silent counts as a failed attempt of the address. An
// eviction at the same point does not.
TEST_F(LinkFixture, CodeRevealMissingTheDeadlineIsARecordedTimeout) {
    ServerConfig config = link_config();
    // Has to be long enough for the hellos and the challenge, since the one limit covers them as
    // well as the wait for the reveal.
    config.timing.handshake = 600ms;
    start_link({}, config);
    open_window();
    TestPhone phone(phone_options());
    ASSERT_TRUE(phone.connect().has_value());
    ASSERT_TRUE(phone.hello().has_value());
    ASSERT_TRUE(phone.pair_code_commit().has_value());
    ASSERT_TRUE(phone.read_code_challenge().has_value());
    EXPECT_EQ(phone.read_refusal(Millis(3000)), "timeout");
    EXPECT_EQ(server_->state.lock()->failures.size(), 1u);
}

// ---- eviction

TEST_F(LinkFixture, ThirdUnnamedHandshakeFromOneAddressEvictsTheOldestButNeverANamedOne) {
    start_link({make_phone(1)});
    // The crowd shares its address with the named phone, so the rule for a single address is what
    // decides who goes.
    PhoneOptions crowd = phone_options();
    crowd.bind_address = "127.0.0.3";
    PhoneOptions named_options = phone_options(make_phone(1).id, make_phone(1).token);
    named_options.bind_address = "127.0.0.3";

    // Connects before the others, so it is the oldest of all. Were age the only measure, it would
    // be the one to go.
    TestPhone named(named_options);
    ASSERT_TRUE(named.connect().has_value());
    ASSERT_TRUE(named.hello().has_value());  // names its pending entry
    std::vector<TestPhone> unnamed;
    // Two unnamed handshakes from an address may wait together. The third takes the place of the
    // first, which is the front of this vector.
    for (int i = 0; i < 3; ++i) {
        unnamed.emplace_back(crowd);
        ASSERT_TRUE(unnamed.back().connect().has_value()) << i;
    }
    // The oldest unnamed one is gone, without a frame.
    auto frames = unnamed.front().wait_closed();
    ASSERT_TRUE(frames.has_value()) << frames.error();
    EXPECT_TRUE(frames->empty());
    // The two that stayed must still be served, which shows that exactly one was dropped.
    for (std::size_t i = 1; i < unnamed.size(); ++i) {
        auto host = unnamed[i].hello();
        EXPECT_TRUE(host.has_value()) << i << ": " << host.error();
    }
    ASSERT_TRUE(named.prove().has_value());
    EXPECT_TRUE(named.await_session().has_value());
    EXPECT_EQ(count_of<Refused>(), 0u);
}

// A connection from `address` to the link's port that never sends a byte; -1 when it
// could not be made.
int silent_connect(const char* address, std::uint16_t port) {
    // A bare socket is used because a test phone would begin TLS, and these connections must not
    // send anything.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    // The port stays zero, so the system picks a free one. Binding before the connect fixes the
    // source address that the server sees.
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A phone through its TLS and not yet named, then eight connects from eight addresses
// that never speak: the ninth handshake evicts a silent one, not the phone's, though the
// phone's is the oldest and every address holds one.
TEST_F(LinkFixture, AHandshakeThatSpokeOutlastsSilentConnectsFromEightAddresses) {
    start_link({make_phone(1)});
    PhoneOptions options = phone_options(make_phone(1).id, make_phone(1).token);
    options.bind_address = "127.0.0.30";
    TestPhone phone(options);
    ASSERT_TRUE(phone.connect().has_value());

    std::vector<int> silent;
    for (int i = 0; i < 8; ++i) {
        const std::string address = "127.0.0." + std::to_string(40 + i);
        silent.push_back(silent_connect(address.c_str(), tcp_port_));
        ASSERT_GE(silent.back(), 0) << address;
    }
    // The first silent one gives way: its peer sees the end, without a byte.
    const timeval wait{5, 0};
    ASSERT_EQ(::setsockopt(silent.front(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    char byte = 0;
    // recv gives 0 for an orderly end, and -1 for a timeout or a reset.
    EXPECT_EQ(::recv(silent.front(), &byte, 1, 0), 0);

    // The phone carries on from where it stood, through hello and proof to its session, so its
    // handshake was left alone.
    auto host = phone.hello();
    EXPECT_TRUE(host.has_value()) << host.error();
    EXPECT_TRUE(phone.prove().has_value());
    EXPECT_TRUE(phone.await_session().has_value());
    for (int fd : silent) ::close(fd);
}

TEST_F(LinkFixture, EvictionWhileACodeWaitsForItsRevealRecordsNoFailure) {
    open_window();
    PhoneOptions options = phone_options();
    options.bind_address = "127.0.0.5";
    TestPhone phone(options);
    ASSERT_TRUE(phone.connect().has_value());
    ASSERT_TRUE(phone.hello().has_value());
    ASSERT_TRUE(phone.pair_code_commit().has_value());
    // The phone has committed to its code and owes the reveal, the point where a missed deadline
    // would be recorded as a failure.
    ASSERT_TRUE(phone.read_code_challenge().has_value());

    // Two more handshakes from the same address: the second one evicts the phone's.
    std::vector<TestPhone> others;
    for (int i = 0; i < 2; ++i) {
        others.emplace_back(options);
        ASSERT_TRUE(others.back().connect().has_value()) << i;
        if (i == 0) {
            // With the first extra handshake the address holds two, which is still allowed. The
            // "timeout" here is the phone's own read running out after 300 ms, which means the
            // connection is open and silent.
            EXPECT_EQ(phone.read_frame(Millis(300)).error(), "timeout") << "evicted too early";
        }
    }
    auto frames = phone.wait_closed();
    ASSERT_TRUE(frames.has_value()) << frames.error();
    EXPECT_TRUE(frames->empty());  // no refusal frame: dropped
    for (auto& other : others) EXPECT_TRUE(other.hello().has_value());

    {
        // An eviction is not the phone's fault, so its address must neither wait nor have a
        // failure noted against it.
        auto state = server_->state.lock();
        EXPECT_FALSE(find_backoff(*state, IpAddress::v4({127, 0, 0, 5})).has_value());
        EXPECT_TRUE(state->failures.empty());
    }
    EXPECT_EQ(count_of<Refused>(), 0u);
}

// ---- the registry around a new phone's token

TEST_F(LinkFixture, FailedSaveRefusesThePairingAndNeverSendsTheToken) {
    start_link({make_phone(1)});
    // The file as it stands before the failing save. It must be just the same afterwards.
    const auto before = saved_phones();
    const auto secret = open_window();
    // Switched on only after the start and the opening of the window, so the save that fails is
    // the one made for the new phone.
    sealer_->set_fail_seal(true);
    TestPhone phone(phone_options());
    ASSERT_TRUE(phone.connect().has_value());
    ASSERT_TRUE(phone.hello().has_value());
    ASSERT_TRUE(phone.pair_qr(secret).has_value());
    auto token = phone.read_token();
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error(), "refused:protocol");
    EXPECT_TRUE(phone.wait_closed().has_value());

    // The new phone has to leave memory as well, or it would be known until the next restart and
    // then vanish.
    EXPECT_EQ(memory_phones(), std::vector<Phone>{make_phone(1)});
    EXPECT_EQ(saved_phones(), before);
    // The filter passes over results that name no method and waits for the one that belongs to
    // this attempt.
    auto result = next_event<ServerEvent::PairingResult>([](const auto& e) { return e.method.has_value(); });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (ServerEvent::PairingResult{"refused", "qr"}));
    EXPECT_EQ(count_of<Refused>(), 0u);  // "protocol" is not told to the application
}

// The server's own end of the connection whose phone side left from `phone_port`.
int server_side_of(std::uint16_t server_port, std::uint16_t phone_port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{};
        sockaddr_in peer{};
        // getsockname and getpeername overwrite the sizes, so these are set afresh for each
        // descriptor.
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        // Fails for descriptors that are no sockets or have no peer, such as files and the
        // listening socket, and these are passed over.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || local.sin_family != AF_INET ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
            continue;
        }
        // The phone's end is open in this process too, but with the two ports the other way round,
        // so only the server's end fits.
        if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == phone_port) return fd;
    }
    return -1;
}

struct UnsentTokenCase {
    const char* label;
    bool pairs_again;  // the phone is in the registry already and pairs under its id again
};

class UnsentTokenThroughTheLink : public LinkFixture, public ::testing::WithParamInterface<UnsentTokenCase> {};

// Lets the save succeed and the sending of the token fail. The pairing must then be undone both in
// memory and in the file, whether the phone was new or replaced its own earlier record.
TEST_P(UnsentTokenThroughTheLink, LeavesTheRegistryAsItWas) {
    start_link({make_phone(1), make_phone(2)});
    const std::vector<Phone> before = memory_phones();
    ASSERT_EQ(saved_phones(), before);
    const auto secret = open_window();
    PhoneOptions options = phone_options(GetParam().pairs_again ? make_phone(1).id : std::string(32, 'e'));
    TestPhone phone(options);
    ASSERT_TRUE(phone.connect().has_value());
    ASSERT_TRUE(phone.hello().has_value());
    const std::string local = phone.local_endpoint();
    // The endpoint ends in a colon and the port, so the digits after the last colon are the port
    // by which the server's socket is found.
    const auto phone_port = static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1)));

    // The phone is gone between its proof and its token: once the registry with it is
    // being saved, the connection can no longer carry the token.
    std::atomic<int> hooked{0};
    sealer_->set_seal_hook([&](std::string_view) {
        // The counter is 0 only for the first save, the one with the new phone. The save of the
        // roll-back comes through here again and must be left to run.
        if (hooked++ != 0) return;
        const int fd = server_side_of(tcp_port_, phone_port);
        EXPECT_GE(fd, 0) << "no server socket for the phone";
        // Shuts only the sending direction: the server can still read from the phone but can no
        // longer write the token.
        if (fd >= 0) ::shutdown(fd, SHUT_WR);
    });
    ASSERT_TRUE(phone.pair_qr(secret).has_value());
    EXPECT_FALSE(phone.read_token().has_value());

    // The result is awaited before the registry is looked at, because the roll-back runs on the
    // server's side while the phone's read has already failed.
    auto result = next_event<ServerEvent::PairingResult>([](const auto& e) { return e.method.has_value(); });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (ServerEvent::PairingResult{"refused", "qr"}));
    // The hook refers to locals of this test, so it is taken out before they go and before the
    // reconnect below can cause another save.
    sealer_->set_seal_hook({});
    EXPECT_EQ(hooked.load(), 2) << "the pairing's save and the roll-back's";
    EXPECT_EQ(memory_phones(), before);
    EXPECT_EQ(saved_phones(), before);
    EXPECT_EQ(count_of<ServerEvent::SessionStarted>(), 0u);

    // The old record still works, token and all.
    TestPhone again = paired_phone(1);
    auto session = again.connect_paired();
    EXPECT_TRUE(session.has_value()) << session.error();
}

INSTANTIATE_TEST_SUITE_P(Pairing, UnsentTokenThroughTheLink,
                         ::testing::Values(UnsentTokenCase{"NewPhone", false}, UnsentTokenCase{"PairsAgain", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ServerFixture, UnsentTokenPutsTheReplacedRecordBackAndSavesIt) {
    Phone old = make_phone(2);
    start({make_phone(1), old, make_phone(3)});
    // Puts the three phones into the file first, so that file and memory start out equal.
    save_registry();
    PhoneHello hello;
    hello.id = old.id;
    hello.name = "Again";
    hello.model = "New Model";

    // Empty until the saver has called back. The inner value then says whether the write
    // succeeded.
    std::optional<std::expected<void, std::string>> written;
    const StagedPairing staged =
        stage_pairing(*server_, hello, [&](const std::expected<void, std::string>& outcome) { written = outcome; });
    // The callback is run by the saver, so `written` may be read only after this flush.
    server_->registry_saver->flush();
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(written->has_value());
    // Written before anything is sent: the new record is in the file already.
    EXPECT_EQ(saved_phones(), (std::vector<Phone>{make_phone(1), make_phone(3), staged.phone}));

    // Meanwhile another phone's record changes; the roll-back keeps that.
    {
        auto state = server_->state.lock();
        // A change made between staging and roll-back. A roll-back that restored a copy of the
        // whole list would lose it.
        ASSERT_TRUE(set_phone_last_seen(state->store, make_phone(3).id, 42));
    }
    roll_back_pairing(*server_, staged);
    Phone third = make_phone(3);
    third.last_seen = 42;
    // The old record is back at its own place between the other two, while the third keeps its
    // last_seen of 42.
    const std::vector<Phone> restored{make_phone(1), old, third};
    EXPECT_EQ(memory_phones(), restored);
    EXPECT_EQ(saved_phones(), restored);
}

TEST_F(ServerFixture, RollBackThatCannotSaveKeepsMemoryAsTheFile) {
    start({make_phone(1)});
    save_registry();
    PhoneHello hello;
    hello.id = std::string(32, 'f');
    // No callback is given here, since the flush on the next line is enough to know that the
    // record has been written.
    const StagedPairing staged = stage_pairing(*server_, hello, {});
    server_->registry_saver->flush();
    // From here on saves fail, so the file goes on holding the new phone and the roll-back cannot
    // take it out.
    sealer_->set_fail_seal(true);
    roll_back_pairing(*server_, staged);
    // Memory gives way to the file: the phone stays in both, because removing it from memory alone
    // would bring it back at the next start.
    EXPECT_EQ(memory_phones(), saved_phones());
    EXPECT_EQ(memory_phones().back(), staged.phone);
}

TEST_F(LinkFixture, PairingThatWasSavedStaysPairedWhenItsSessionIsRefused) {
    struct Case {
        const char* label;
        // These go straight into the server's state: `updating` makes it refuse the session as
        // "busy", `closed` as "closed".
        bool updating;
        bool closed;
        const char* refusal;
    };
    for (const Case& c : {Case{"Updating", true, false, "busy"}, Case{"Quitting", false, true, "closed"}}) {
        SCOPED_TRACE(c.label);
        start_link({});
        const auto secret = open_window();
        {
            // Set after the window was opened and before the phone connects. The handshake and the
            // pairing still run, and only the admission at the end is refused.
            auto state = server_->state.lock();
            state->updating = c.updating;
            state->closed = c.closed;
        }
        TestPhone phone(phone_options());
        ASSERT_TRUE(phone.connect().has_value());
        ASSERT_TRUE(phone.hello().has_value());
        ASSERT_TRUE(phone.pair_qr(secret).has_value());
        // The token arrives before the refusal, so the phone holds a valid pairing although this
        // connection ends.
        ASSERT_TRUE(phone.read_token().has_value());
        EXPECT_EQ(phone.read_refusal(), c.refusal);

        auto result = next_event<ServerEvent::PairingResult>([](const auto& e) { return e.method.has_value(); });
        ASSERT_TRUE(result.has_value());
        // The result tells of the pairing and not of the session, so it says "paired" with no
        // session started.
        EXPECT_EQ(*result, (ServerEvent::PairingResult{"paired", "qr"}));
        EXPECT_TRUE(memory_phone(phone.id()).has_value());
        EXPECT_EQ(count_of<ServerEvent::SessionStarted>(), 0u);
        // The count also goes back to zero on this path, where the pairing succeeds but no session
        // follows.
        EXPECT_EQ(server_->state.lock()->pairings_in_progress, 0u);
    }
}

}  // namespace
}  // namespace mirevo::test
