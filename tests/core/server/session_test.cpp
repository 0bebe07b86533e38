// The phone session, end to end over loopback with the test phone: the set-up messages,
// pings, the idle limit, the ways a session ends, input into the input channel with its
// per-session limit, the ticks that follow the desktop, and the phone's Bluetooth reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto/digest.hpp"
#include "core/server/registry.hpp"
#include "core/server/session_run.hpp"
#include "core/server/session_table.hpp"
#include "tests/core/server/link_fixture.hpp"
#include "tests/support/phone_reports.hpp"

namespace mirevo::test {
namespace {

using namespace std::chrono_literals;
using SessionEnded = ServerEvent::SessionEnded;
using json = nlohmann::json;

// The capabilities that every expected status in these tests starts with. They are compared as a
// JSON array, so order counts, and the extras of a case are appended after them.
const std::vector<std::string> kBaseCaps{"kbd", "mouse", "consumer", "bt", "auto_idle", "blocked", "pad_driver"};

// What the platform hooks answer; a test changes it while the session runs.
struct DesktopState {
    // Guards the members below. Each hook takes it, and so does set_pad_driver, because a session
    // may be probing the driver at the moment a test changes the answer.
    std::mutex mutex;
    std::optional<std::string> layout = "en-US";
    std::vector<std::string> layouts{"en-US", "de-DE"};
    bool pad_driver = false;
    std::optional<std::string> adapter = "A1B2C3D4E5F6";
    std::vector<std::string> switched;

    void set_pad_driver(bool value) {
        std::lock_guard lock(mutex);
        pad_driver = value;
    }
};

// Each hook holds its own copy of the shared pointer, so the state lives as long as the last hook
// does. With `input_hooks` false the four layout and driver hooks stay empty, which is how a
// desktop without input support is played.
PlatformHooks hooks_of(const std::shared_ptr<DesktopState>& desktop, bool input_hooks = true) {
    PlatformHooks hooks;
    if (input_hooks) {
        hooks.current_keyboard_layout = [desktop] {
            std::lock_guard lock(desktop->mutex);
            return desktop->layout;
        };
        hooks.list_keyboard_layouts = [desktop] {
            std::lock_guard lock(desktop->mutex);
            return desktop->layouts;
        };
        // Records the locale and reports success but leaves `layout` alone. The current layout
        // therefore still reads en-US after a switch, which lets the tick test tell a resend from
        // a real change.
        hooks.switch_keyboard_layout = [desktop](const std::string& locale) {
            std::lock_guard lock(desktop->mutex);
            desktop->switched.push_back(locale);
            return true;
        };
        hooks.probe_pad_driver = [desktop] {
            std::lock_guard lock(desktop->mutex);
            return desktop->pad_driver;
        };
    }
    // Set whether or not there are input hooks, so the status of the NoInputHooks case still
    // carries the adapter address under "bt".
    hooks.bluetooth_adapter_address = [desktop] {
        std::lock_guard lock(desktop->mutex);
        return desktop->adapter;
    };
    return hooks;
}

// SetUp starts a link with the default timing and hooks. Tests that need others call
// start_session_link again before they connect a phone, and `desktop_` and `wakes_` carry over
// from one link to the next.
class PhoneSession : public LinkFixture {
protected:
    void SetUp() override { start_session_link(); }

    // Starts a link that knows phones 1 and 2. The wake counter is not reset here, so a test
    // compares it with a value read earlier, not with zero.
    void start_session_link(LinkTiming timing = test_timing(), bool input_hooks = true) {
        ServerConfig config = link_config();
        config.timing = timing;
        config.hooks = hooks_of(desktop_, input_hooks);
        // Captures a copy of the shared pointer and not the fixture, so a late wake still has a
        // counter to write to. The counter is atomic because the test reads it while sessions run.
        config.session_woke_for_tests = [wakes = wakes_] { ++*wakes; };
        start_link({make_phone(1), make_phone(2)}, std::move(config));
    }

    // The reports of the next `count` input messages, failing the test for anything else.
    std::vector<std::vector<std::uint8_t>> next_reports(std::size_t count) {
        std::vector<std::vector<std::uint8_t>> reports;
        while (reports.size() < count) {
            // A time-out only stops the collecting. The failure comes from the caller, whose list
            // of sent reports is then longer than the one returned.
            auto message = next_input();
            if (!message) break;
            auto* report = std::get_if<InputMessage::Report>(&message->value);
            // EXPECT and an explicit break, because the ASSERT macros return without a value and
            // so cannot be used in a function that returns one.
            EXPECT_NE(report, nullptr);
            if (report == nullptr) break;
            reports.push_back(report->bytes);
        }
        return reports;
    }

    // How often the session loops have woken from their waits.
    std::shared_ptr<std::atomic<int>> wakes_ = std::make_shared<std::atomic<int>>(0);

    // A paired phone with its session started, or a failed test.
    std::unique_ptr<TestPhone> connect(int n = 1, bool motion = false) {
        const Phone phone = make_phone(n);
        PhoneOptions options = phone_options(phone.id, phone.token);
        options.motion = motion;
        auto connected = std::make_unique<TestPhone>(options);
        auto session = connected->connect_paired();
        // The streamed part is evaluated only when the check fails, so error() is not called on a
        // result that holds a value.
        EXPECT_TRUE(session.has_value()) << session.error();
        if (!session) return nullptr;
        start_ = *session;
        EXPECT_TRUE(next_event<ServerEvent::SessionStarted>().has_value());
        return connected;
    }

    // A phone whose session's ticks lie far apart, so that only the phone's own records wake
    // the loop, connected and settled; or a failed test.
    std::unique_ptr<TestPhone> connect_with_quiet_ticks() {
        LinkTiming timing = test_timing();
        // One minute is far longer than these tests run, so no periodic tick adds a wake to the
        // count.
        timing.tick = 60'000ms;
        start_session_link(timing);
        auto phone = connect();
        if (phone == nullptr) return nullptr;
        // The answered ping shows that the loop is past its set-up work. The pause after it lets
        // the loop go back to waiting, so wakes from the set-up are counted before a test reads
        // its starting value.
        EXPECT_TRUE(phone->ping("settle").has_value());
        std::this_thread::sleep_for(100ms);
        return phone;
    }

    // Gives nothing when no session ends in time. Compared with an expected reason, that fails the
    // check, and the idle test uses it with a short time-out to poll.
    std::optional<std::string> end_reason(Millis timeout = Millis(4000)) {
        auto ended = next_event<SessionEnded>(timeout);
        if (!ended) return std::nullopt;
        return ended->reason;
    }

    std::shared_ptr<DesktopState> desktop_ = std::make_shared<DesktopState>();
    SessionStart start_;
};

// ---- set-up

TEST_F(PhoneSession, HostStatusListsTheCapabilitiesInOrderAndMotionFollows) {
    // `extra_caps` lists what must follow kBaseCaps. "text" and "layout" come with the input
    // hooks, "gamepad" also needs the driver probe to say yes, and "motion" needs both a phone
    // that asks for it and a bound UDP port. NoInputHooks has the driver present but no hook to
    // ask, so nothing is added.
    struct Case {
        const char* label;
        bool input_hooks;
        bool pad_driver;
        bool motion;
        bool udp_bound;
        std::vector<std::string> extra_caps;
    };
    const std::vector<Case> cases = {
        {"NoInputHooks", false, true, false, true, {}},
        {"HooksWithoutDriver", true, false, false, true, {"text", "layout"}},
        {"HooksWithDriverAndMotion", true, true, true, true, {"text", "layout", "gamepad", "motion"}},
        {"MotionWithoutUdp", true, false, true, false, {"text", "layout"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        desktop_->set_pad_driver(c.pad_driver);
        start_session_link(test_timing(), c.input_hooks);
        // Has to come after the link is started and before the phone connects, so that the port
        // already reads as unbound when the session is set up.
        if (!c.udp_bound) server_->udp_bound_port.store(0);
        auto phone = connect(1, c.motion);
        ASSERT_NE(phone, nullptr);

        std::vector<std::string> caps = kBaseCaps;
        caps.insert(caps.end(), c.extra_caps.begin(), c.extra_caps.end());
        const json expected = {{"bt", "A1B2C3D4E5F6"}, {"bt_name", "desk-host"}, {"caps", caps},
                               {"host", server_->host_id}, {"name", "Desk"},    {"os", "windows"},
                               {"version", "0.1.0"}};
        // The whole object is compared, so a key too many fails as well as a missing one. The
        // order of the keys does not matter, but the order inside "caps" does.
        EXPECT_EQ(start_.status, expected);

        const bool has_motion = std::ranges::find(c.extra_caps, "motion") != c.extra_caps.end();
        ASSERT_EQ(start_.motion.has_value(), has_motion);
        if (has_motion) {
            EXPECT_EQ(start_.motion->port, server_->udp_bound_port.load());
            // The guard must outlive `entry`, which refers into the locked session table. Both go
            // at the end of this block, before the next case starts a new link.
            auto state = server_->state.lock();
            const auto& entry = state->sessions.at(make_phone(1).id);
            ASSERT_NE(entry.motion, nullptr);
            // Key and sid must be the same on both sides, or the phone's motion data could not be
            // matched to its session.
            EXPECT_EQ(entry.motion->key, start_.motion->key);
            EXPECT_EQ(entry.motion->sid, start_.motion->sid);
            EXPECT_EQ(entry.motion->peer, IpAddress::v4({127, 0, 0, 1}));
        }
    }
}

TEST_F(PhoneSession, HostStatusLeavesOutWhatTheDesktopDoesNotHave) {
    desktop_->adapter = std::nullopt;
    ServerConfig config = link_config();
    config.hooks = hooks_of(desktop_, false);
    config.bt_name.clear();
    config.model = "";
    // Calls start_link directly because the host's own names change too, which start_session_link
    // has no parameter for. Only phone 1 is known to this link.
    start_link({make_phone(1)}, config);
    auto phone = connect();
    ASSERT_NE(phone, nullptr);
    // Comparing the whole object shows that "bt" and "bt_name" are left out altogether, not sent
    // as null or as empty text.
    EXPECT_EQ(start_.status, (json{{"caps", kBaseCaps},
                                   {"host", server_->host_id},
                                   {"name", "Desk"},
                                   {"os", "windows"},
                                   {"version", "0.1.0"}}));
}

TEST_F(PhoneSession, PingIsAnsweredWithItsPayload) {
    auto phone = connect();
    ASSERT_NE(phone, nullptr);
    EXPECT_TRUE(phone->ping("ping").has_value());
    EXPECT_TRUE(phone->ping("").has_value());
    std::vector<std::uint8_t> binary(1000);
    // Multiplying by 7 and cutting to a byte runs through all 256 values before it repeats, so
    // 1000 bytes include zeros and bytes that are not valid text. A payload handled as a string
    // would come back changed.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(phone->send_frame(32, binary).has_value());
    auto pong = phone->wait_for_frame(33);
    ASSERT_TRUE(pong.has_value()) << pong.error();
    EXPECT_EQ(pong->payload, binary);
}

// ---- idle limit

TEST_F(PhoneSession, PhoneThatSendsNoCountingFrameTimesOut) {
    struct Case {
        const char* label;
        std::optional<std::uint8_t> kind;  // sent every 100 ms; none: nothing at all
    };
    // Silence and a phone that sends nothing but kind 75 or 76 must end alike: these two kinds do
    // not reset the idle timer.
    for (const Case& c : {Case{"Silent", std::nullopt}, Case{"OnlyKind75", 75}, Case{"OnlyKind76", 76}}) {
        SCOPED_TRACE(c.label);
        LinkTiming timing = test_timing();
        timing.idle = 400ms;
        start_session_link(timing, false);
        // Before the session's own start, so the time measured is never shorter than its.
        const auto started = std::chrono::steady_clock::now();
        auto phone = connect();
        ASSERT_NE(phone, nullptr);
        std::optional<std::string> reason;
        // The 100 ms wait for the end also sets the pace of sending. The 3 s bound lets the test
        // fail instead of hanging if the session never ends.
        while (!reason && std::chrono::steady_clock::now() - started < 3s) {
            // The result is dropped on purpose, since the session may end between two rounds and
            // the send then fails.
            if (c.kind) (void)phone->send_frame(*c.kind, std::string_view("{}"));
            reason = end_reason(100ms);
        }
        EXPECT_EQ(reason, "timeout");
        EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
        // Ended without a word to the phone.
        auto frames = phone->wait_closed();
        ASSERT_TRUE(frames.has_value()) << frames.error();
        // Kind 48 is the closing frame that carries a reason, and a timed-out phone must not get
        // one.
        for (const auto& frame : *frames) EXPECT_NE(frame.kind, 48);
    }
}

TEST_F(PhoneSession, PingsKeepTheSessionAlive) {
    LinkTiming timing = test_timing();
    timing.idle = 400ms;
    start_session_link(timing, false);
    auto phone = connect();
    ASSERT_NE(phone, nullptr);
    // Eight rounds of 150 ms make 1200 ms, three times the idle limit, while the gap between two
    // pings stays well below it.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(phone->ping("keep").has_value()) << i;
        std::this_thread::sleep_for(150ms);
    }
    EXPECT_EQ(count_of<SessionEnded>(), 0u);
}

TEST_F(PhoneSession, TheIdleLimitEndsASilentPhoneAtItsLimitAndNeverOneThatSpeaksJustBefore) {
    // The program's own limit: 4 s. One phone stays silent; the other pings every 3.9 s.
    LinkTiming timing = test_timing();
    timing.idle = 4000ms;
    start_session_link(timing, false);
    // Taken before the silent phone connects, while `silent_since` is taken after. The session's
    // real start lies between them, so the lower bound is measured from the first and the upper
    // bound from the second, and neither depends on how long connecting took.
    const auto started = std::chrono::steady_clock::now();
    auto silent = connect(1);
    ASSERT_NE(silent, nullptr);
    auto speaking = connect(2);
    ASSERT_NE(speaking, nullptr);
    const auto silent_since = std::chrono::steady_clock::now();

    std::optional<std::chrono::steady_clock::time_point> silent_ended;
    auto next_ping = std::chrono::steady_clock::now() + 3900ms;
    // Three pings at 3.9 s steps keep this running for about 11.7 s, so the speaking phone comes
    // within 100 ms of its limit three times. The 10 ms event wait below keeps the loop from
    // spinning and dates the silent phone's end closely.
    for (int pings = 0; pings < 3;) {
        if (std::chrono::steady_clock::now() >= next_ping) {
            ASSERT_TRUE(speaking->ping("still here").has_value()) << pings;
            // Steps from the planned time and not from now, so small delays do not add up and push
            // a later ping past the limit.
            next_ping += 3900ms;
            ++pings;
        }
        if (auto ended = next_event<SessionEnded>(10ms)) {
            EXPECT_EQ(ended->id, make_phone(1).id) << "only the silent phone ends";
            EXPECT_EQ(ended->reason, "timeout");
            silent_ended = std::chrono::steady_clock::now();
        }
    }
    ASSERT_TRUE(silent_ended.has_value());
    EXPECT_GE(*silent_ended - started, 4000ms);
    // The end may come up to one second after the 4 s limit, which leaves room for a slow machine.
    EXPECT_LT(*silent_ended - silent_since, 5000ms);
    EXPECT_EQ(count_of<SessionEnded>(), 1u);
    EXPECT_TRUE(speaking->ping("and now").has_value());
}

TEST_F(PhoneSession, ASourceThatIsAlwaysReadyDoesNotStopFramesFromBeingRead) {
    // Ticks with no period are always due: the layout and status sources are ready at
    // every pass, and the phone's frames must still take their turn.
    LinkTiming timing = test_timing();
    timing.tick = 0ms;
    timing.idle = 1000ms;
    start_session_link(timing);
    auto phone = connect();
    ASSERT_NE(phone, nullptr);
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::uint8_t i = 0; i < 30; ++i) {
        // The keys run from 4 to 33 without a repeat, so a lost, doubled or swapped report shows
        // in the comparison.
        sent.push_back(keyboard_report(0, {static_cast<std::uint8_t>(4 + i)}));
        ASSERT_TRUE(phone->send_report(sent.back()).has_value());
        // Each tenth report is followed by a ping that must be answered and then a pause, so
        // frames have to be read again after the tick sources have had the loop to themselves for
        // a while.
        if (i % 10 == 9) {
            ASSERT_TRUE(phone->ping("turn").has_value()) << i;
            std::this_thread::sleep_for(300ms);
        }
    }
    EXPECT_EQ(next_reports(sent.size()), sent);
    // Past the idle limit, yet kept alive by its frames.
    EXPECT_EQ(count_of<SessionEnded>(), 0u);
}

TEST_F(PhoneSession, ABurstInOneRecordIsForwardedInOrderAfterOneWake) {
    auto phone = connect_with_quiet_ticks();
    ASSERT_NE(phone, nullptr);

    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<std::uint8_t> record;
    for (int i = 0; i < 100; ++i) {
        // The two values repeat at different lengths, 8 and 90, so no two of the 100 reports are
        // equal: number 90 has key 4 again like number 0, but 2 instead of 0 as its first value.
        sent.push_back(keyboard_report(static_cast<std::uint8_t>(i % 8), {static_cast<std::uint8_t>(4 + i % 90)}));
        ASSERT_TRUE(TestPhone::encode_frame(17, sent.back(), record));
    }
    const int before = wakes_->load();
    // The frames were appended to one buffer and go out in one write. They are short enough to fit
    // together in a single TLS record, which holds up to 16,384 bytes.
    ASSERT_TRUE(phone->send_raw(record).has_value());
    EXPECT_EQ(next_reports(sent.size()), sent);
    // Gives a second, unwanted wake time to happen before the count is read.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(wakes_->load() - before, 1);
    EXPECT_FALSE(next_input(50ms).has_value());
}

TEST_F(PhoneSession, APingInsideARecordIsAnsweredAndTheInputAroundItKeepsItsOrder) {
    // The input before the ping is taken as the record arrives; the ping needs the loop,
    // which answers it and takes the input after it in the same pass.
    auto phone = connect_with_quiet_ticks();
    ASSERT_NE(phone, nullptr);

    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<std::uint8_t> record;
    for (int i = 0; i < 10; ++i) {
        sent.push_back(keyboard_report(0, {static_cast<std::uint8_t>(4 + i)}));
        ASSERT_TRUE(TestPhone::encode_frame(17, sent.back(), record));
        // Puts the ping after the fifth report, so five reports stand before it and five after it
        // in the same record.
        if (i == 4) {
            const std::string mid = "mid";
            ASSERT_TRUE(TestPhone::encode_frame(32, std::span(reinterpret_cast<const std::uint8_t*>(mid.data()), mid.size()),
                                                record));
        }
    }
    const int before = wakes_->load();
    ASSERT_TRUE(phone->send_raw(record).has_value());
    auto pong = phone->wait_for_frame(33);
    ASSERT_TRUE(pong.has_value()) << pong.error();
    EXPECT_EQ(std::string(pong->payload.begin(), pong->payload.end()), "mid");
    EXPECT_EQ(next_reports(sent.size()), sent);
    std::this_thread::sleep_for(100ms);
    // An upper bound and not an exact count: the order and the answer are what matter here, and
    // one extra wake is allowed.
    EXPECT_LE(wakes_->load() - before, 2);
    EXPECT_FALSE(next_input(50ms).has_value());
}

TEST_F(PhoneSession, FramesSplitAcrossWritesAndRecordsArriveWhole) {
    auto phone = connect();
    ASSERT_NE(phone, nullptr);
    // A ping larger than one TLS record, then reports, cut at awkward places: inside a
    // header, inside a payload, and several frames in one write.
    std::vector<std::uint8_t> wire;
    // 40,000 bytes need at least three TLS records of 16,384 bytes, so the frame must be put
    // together from several reads.
    std::vector<std::uint8_t> big(40'000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(TestPhone::encode_frame(32, big, wire));
    std::vector<std::vector<std::uint8_t>> reports;
    for (std::uint8_t i = 0; i < 5; ++i) {
        reports.push_back(keyboard_report(0, {static_cast<std::uint8_t>(4 + i)}));
        ASSERT_TRUE(TestPhone::encode_frame(17, reports.back(), wire));
    }
    // Each number is the end of one write. The first two writes carry one byte each, and the
    // fourth carries 40,002 - 16,385 = 23,617 bytes, which is itself more than one TLS record.
    const std::vector<std::size_t> cuts = {1, 2, 16'385, 40'002, 40'010, wire.size()};
    std::size_t from = 0;
    for (const std::size_t to : cuts) {
        ASSERT_TRUE(phone->send_raw(std::span(wire).subspan(from, to - from)).has_value());
        from = to;
        // Keeps the writes apart in time, so that the server is likely to meet each cut as a
        // separate read.
        std::this_thread::sleep_for(20ms);
    }
    auto pong = phone->wait_for_frame(33);
    ASSERT_TRUE(pong.has_value()) << pong.error();
    EXPECT_EQ(pong->payload, big);
    EXPECT_EQ(next_reports(reports.size()), reports);
}

// ---- ends

TEST_F(PhoneSession, SamePhoneConnectingAgainTakesTheSessionOver) {
    auto first = connect();
    ASSERT_NE(first, nullptr);
    auto second = connect();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->read_close_reason(), "taken_over");

    const std::string id = make_phone(1).id;
    // The old session's end must be reported before the new one's start, so positions in the list
    // of seen events are compared.
    const long ended = position_of<SessionEnded>([&](const auto& e) { return e.id == id && e.reason == "taken_over"; });
    long second_start = -1;
    long starts = 0;
    for (std::size_t i = 0; i < seen_.size(); ++i) {
        // `starts` goes up only for start events, because the second half of the condition is not
        // evaluated for others. The loop thus finds the position of the second start.
        if (std::holds_alternative<ServerEvent::SessionStarted>(seen_[i].value) && ++starts == 2) {
            second_start = static_cast<long>(i);
        }
    }
    // Without this check a negative position, for an event that was not found, would pass the
    // comparison below. A second start that is missing stays -1 and fails it.
    ASSERT_GE(ended, 0);
    EXPECT_LT(ended, second_start);
    EXPECT_TRUE(second->ping().has_value());
    EXPECT_EQ(connected_phone_ids(*server_), std::vector<std::string>{id});
}

TEST_F(PhoneSession, DesktopEndsTheSession) {
    struct Case {
        const char* label;
        std::uint8_t kind;   // of the closing frame
        const char* told;    // its "error" or "reason"
        const char* reason;  // SessionEnded
    };
    const std::vector<Case> cases = {
        {"Forget", 6, "revoked", "revoked"},
        {"Disconnect", 48, "host_disconnected", "host_disconnected"},
        {"Quit", 48, "quit", "quit"},
    };
    const std::string id = make_phone(1).id;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        start_session_link();
        auto phone = connect();
        ASSERT_NE(phone, nullptr);
        // Moves the clock on after the connection, so the last-seen time checked below can only
        // match if it was written when the session ended.
        clock_->advance(50s);
        const std::string label = c.label;
        if (label == "Forget") {
            ASSERT_TRUE(forget_phone(*server_, id).has_value());
        }
        if (label == "Disconnect") disconnect_by_host(*server_, id);
        if (label == "Quit") {
            // close_phone_session works on the state its caller has locked. The guard is released
            // at the end of this block, before the test waits for the closing frame.
            auto state = server_->state.lock();
            close_phone_session(*server_, *state, id, CloseCode::Other, "quit");
        }
        auto frame = phone->wait_for_frame(c.kind);
        ASSERT_TRUE(frame.has_value()) << frame.error();
        const auto body = frame->json();
        ASSERT_TRUE(body.has_value());
        // Kind 6 tells the phone under "error", kind 48 under "reason".
        EXPECT_EQ(*body, (json{{c.kind == 6 ? "error" : "reason", c.told}}));
        EXPECT_EQ(end_reason(), c.reason);
        EXPECT_TRUE(phone->wait_closed().has_value());
        // Forgotten phones are gone; the others carry the time they were last seen.
        const auto record = memory_phone(id);
        if (label == "Forget") {
            EXPECT_FALSE(record.has_value());
        } else {
            ASSERT_TRUE(record.has_value());
            EXPECT_EQ(record->last_seen, clock_->unix_now());
        }
    }
}

TEST_F(PhoneSession, PhoneEndsTheSession) {
    for (bool says_close : {true, false}) {
        SCOPED_TRACE(says_close ? "Close" : "Drop");
        start_session_link();
        auto phone = connect();
        ASSERT_NE(phone, nullptr);
        if (says_close) {
            ASSERT_TRUE(phone->send_close().has_value());
        } else {
            phone->drop();
        }
        // A close message from the phone and a connection that just breaks off are reported with
        // different reasons.
        EXPECT_EQ(end_reason(), says_close ? "phone_closed" : "read_failed");
        // Once the end event is out, the phone must already be gone from the list of connected
        // phones.
        EXPECT_TRUE(connected_phone_ids(*server_).empty());
    }
}

// ---- input

TEST_F(PhoneSession, InputReachesTheInputChannelInOrder) {
    auto phone = connect(1, true);
    ASSERT_NE(phone, nullptr);
    const std::uint64_t number = session_number(make_phone(1).id);

    // Frames that are not taken: too long, too short, or text of control characters only.
    const std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> ignored = {
        {17, std::vector<std::uint8_t>(11, 1)},
        {19, std::vector<std::uint8_t>(4097, 'a')},
        {19, {0x01, '\r', 0x7f}},
        {21, std::vector<std::uint8_t>(12, 0)},
        {21, std::vector<std::uint8_t>(14, 0)},
        {68, {'{'}},
    };
    std::vector<std::vector<std::uint8_t>> reports;
    for (std::uint8_t i = 0; i < 20; ++i) reports.push_back(keyboard_report(0, {static_cast<std::uint8_t>(4 + i)}));
    reports.push_back(std::vector<std::uint8_t>(10, 9));  // the longest report taken
    // Puts one refused frame after each report. With 21 reports and 6 refused frames, each of
    // those is sent at least three times, and none may end the session or disturb the order of the
    // reports around it.
    for (std::size_t i = 0; i < reports.size(); ++i) {
        ASSERT_TRUE(phone->send_report(reports[i]).has_value());
        const auto& [kind, payload] = ignored[i % ignored.size()];
        ASSERT_TRUE(phone->send_frame(kind, payload).has_value());
    }
    // The byte 0xff cannot occur in UTF-8 and comes out as the replacement character, bytes EF BF
    // BD. The tab is kept, although text made only of control characters is dropped.
    ASSERT_TRUE(phone->send_text("h\xffi\t").has_value());
    // Exactly the longest text taken; the refused one above is a single byte longer.
    ASSERT_TRUE(phone->send_text(std::string(4096, 'x')).has_value());
    ASSERT_TRUE(phone->send_motion(77, motion_report(3, -4)).has_value());
    ASSERT_TRUE(phone->send_layout("de-DE").has_value());

    for (const auto& report : reports) {
        auto message = next_input();
        ASSERT_TRUE(message.has_value());
        auto* got = std::get_if<InputMessage::Report>(&message->value);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->bytes, report);
        // Each report carries a handle to its session, which lets the receiver tell the input of
        // one session from that of another.
        EXPECT_EQ(got->input->session_number(), number);
    }
    auto text = next_input();
    ASSERT_TRUE(text.has_value());
    ASSERT_NE(std::get_if<InputMessage::Text>(&text->value), nullptr);
    EXPECT_EQ(std::get<InputMessage::Text>(text->value).text, "h\xEF\xBF\xBDi\t");
    auto long_text = next_input();
    ASSERT_TRUE(long_text.has_value());
    ASSERT_NE(std::get_if<InputMessage::Text>(&long_text->value), nullptr);
    EXPECT_EQ(std::get<InputMessage::Text>(long_text->value).text.size(), 4096u);
    auto motion = next_input();
    ASSERT_TRUE(motion.has_value());
    auto* samples = std::get_if<InputMessage::Motion>(&motion->value);
    ASSERT_NE(samples, nullptr);
    EXPECT_EQ(samples->transport, MotionTransport::Tls);
    EXPECT_EQ(samples->samples, (std::vector<MotionSample>{{77, motion_report(3, -4)}}));
    auto layout = next_input();
    ASSERT_TRUE(layout.has_value());
    auto* switch_to = std::get_if<InputMessage::Layout>(&layout->value);
    ASSERT_NE(switch_to, nullptr);
    EXPECT_EQ(switch_to->locale, "de-DE");
    // The message brings the desktop's switch hook along, so whoever takes it from the channel can
    // do the switch. The test calls it in that role.
    ASSERT_TRUE(switch_to->switch_keyboard_layout);
    EXPECT_TRUE(switch_to->switch_keyboard_layout("de-DE"));

    // Confirms that none of the refused frames turned up late behind the accepted ones.
    EXPECT_FALSE(next_input(100ms).has_value());
}

TEST_F(PhoneSession, The257thQueuedMessageEndsTheSessionInputBusy) {
    auto phone = connect();
    ASSERT_NE(phone, nullptr);
    // Nobody drains the channel: 256 wait, the next is refused.
    std::vector<std::uint8_t> batch;
    for (int i = 0; i < 257; ++i) ASSERT_TRUE(TestPhone::encode_frame(17, keyboard_report(0, {4}), batch));
    ASSERT_TRUE(phone->send_raw(batch).has_value());
    EXPECT_EQ(end_reason(), "input_busy");

    std::size_t reports = 0;
    std::size_t ends = 0;
    // Drains until the channel has been quiet for 100 ms. Each check adds 0 or 1, so the counts
    // hold in whatever order the messages come.
    while (auto message = next_input(100ms)) {
        reports += std::holds_alternative<InputMessage::Report>(message->value);
        ends += std::holds_alternative<InputMessage::SessionEnded>(message->value);
    }
    EXPECT_EQ(reports, 256u);
    // The end message still gets through with 256 reports waiting, so the receiver learns that the
    // session is over even when its input was refused.
    EXPECT_EQ(ends, 1u);
    EXPECT_TRUE(phone->wait_closed().has_value());
}

// ---- ticks

TEST_F(PhoneSession, TicksTellThePhoneWhatChangedOnTheDesktop) {
    auto phone = connect();
    ASSERT_NE(phone, nullptr);
    const std::string id = make_phone(1).id;

    // The first tick sends the layouts at once.
    auto layouts = phone->wait_for_frame(67);
    ASSERT_TRUE(layouts.has_value()) << layouts.error();
    EXPECT_EQ(layouts->json(), (json{{"layout", "en-US"}, {"layouts", {"en-US", "de-DE"}}}));

    // After the phone switched, the next tick sends them again though nothing changed.
    ASSERT_TRUE(phone->send_layout("de-DE").has_value());
    EXPECT_TRUE(phone->wait_for_frame(67).has_value());

    (*server_->bt_view.lock())[id] = json{{"connected", true}, {"paired", true}};
    auto view = phone->wait_for_frame(70);
    ASSERT_TRUE(view.has_value()) << view.error();
    // Compared as text, so the bytes sent are pinned down as well: no spaces, keys in alphabetical
    // order.
    EXPECT_EQ(view->text(), R"({"connected":true,"paired":true})");

    set_blocked_app(*server_, "game.exe");
    auto blocked = phone->wait_for_frame(71);
    ASSERT_TRUE(blocked.has_value()) << blocked.error();
    EXPECT_EQ(blocked->text(), R"({"app":"game.exe"})");
    // Clearing the app is told with a kind of its own, 72, and an empty object, not with a kind 71
    // frame without a name.
    set_blocked_app(*server_, std::nullopt);
    auto unblocked = phone->wait_for_frame(72);
    ASSERT_TRUE(unblocked.has_value()) << unblocked.error();
    EXPECT_EQ(unblocked->text(), "{}");

    // The driver appears while the session runs, so the phone gets the complete new list and not
    // just the addition. "motion" is absent because this phone did not ask for it.
    desktop_->set_pad_driver(true);
    auto caps = phone->wait_for_frame(74);
    ASSERT_TRUE(caps.has_value()) << caps.error();
    std::vector<std::string> expected = kBaseCaps;
    expected.insert(expected.end(), {"text", "layout", "gamepad"});
    EXPECT_EQ(caps->json(), (json{{"caps", expected}}));

    // Nothing changed any more: nothing more is sent.
    auto quiet = phone->read_frame(Millis(400));
    EXPECT_FALSE(quiet.has_value()) << int(quiet->kind);
}

// ---- Bluetooth reports and wake requests

TEST_F(PhoneSession, BluetoothReportUpdatesThePhoneAndItsLinkTables) {
    auto phone = connect();
    ASSERT_NE(phone, nullptr);
    const std::string id = make_phone(1).id;

    // The 3 among the carried names is there on purpose: entries that are not strings are skipped,
    // and the rest keep their order.
    ASSERT_TRUE(phone->send_bluetooth_status({{"name", "Pixel"}, {"bonded", true}, {"carries", {"keys", 3, "pad"}},
                                              {"linked", true}})
                    .has_value());
    // The event shows that the report has been applied, so memory, saved file and link tables can
    // be read without a race.
    ASSERT_TRUE(next_event<ServerEvent::PhoneChanged>([&](const auto& e) { return e.id == id; }).has_value());
    auto record = memory_phone(id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->bt_name, "Pixel");
    EXPECT_EQ(record->bt_bonded, true);
    EXPECT_TRUE(record->bt_tells_link);
    // The saved copy must equal the one in memory. If loading fails, at(0) throws on the empty
    // list and the test fails instead of reading past its end.
    EXPECT_EQ(saved_phones().value_or(std::vector<Phone>{}).at(0), *record);
    EXPECT_EQ(server_->bt_carries.lock()->at(id), (std::vector<std::string>{"keys", "pad"}));
    EXPECT_EQ(server_->bt_linked.lock()->at(id), true);

    // A phone that tells its link and sends no name keeps the stored one.
    ASSERT_TRUE(phone->send_bluetooth_status({{"linked", false}, {"carries", {"keys", "pad"}}}).has_value());
    ASSERT_TRUE(phone->ping().has_value());  // handled in order: the report is applied now
    EXPECT_EQ(memory_phone(id)->bt_name, "Pixel");
    // The second report had no "bonded" either, and that value is kept just like the name.
    EXPECT_EQ(memory_phone(id)->bt_bonded, true);
    EXPECT_EQ(server_->bt_linked.lock()->at(id), false);

    // A wake request names the session that asked.
    const std::uint64_t number = session_number(id);
    ASSERT_TRUE(phone->send_wake_request().has_value());
    auto wake = next_event<ServerEvent::WakeBluetooth>();
    ASSERT_TRUE(wake.has_value());
    // Id and number are both compared, since the same phone gets a new session when it connects
    // again.
    EXPECT_EQ(*wake, (ServerEvent::WakeBluetooth{id, number}));

    // The session's entries go with it.
    phone->drop();
    // Has to come before the two checks below: the session ends on the server's side some time
    // after the drop, and its entries are removed with it.
    EXPECT_EQ(end_reason(), "read_failed");
    EXPECT_FALSE(server_->bt_carries.lock()->contains(id));
    EXPECT_FALSE(server_->bt_linked.lock()->contains(id));
}

}  // namespace
}  // namespace mirevo::test
