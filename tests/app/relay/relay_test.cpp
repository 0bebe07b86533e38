// The relay: each event kind's effects on the windows' events, App's notice and prompt,
// toasts, telemetry, the log, the tray and the short-lived threads.
#include <gtest/gtest.h>

#include "app/relay/log_lines.hpp"
#include "app/text/language.hpp"
#include "tests/app/relay/relay_fixture.hpp"

namespace mirevo::test {
namespace {

using Arrange = std::function<void(RelayFixture&)>;
using Check = std::function<void(RelayFixture&)>;

// One row of the table: the state to arrange, the event to relay and what must come of it. The
// expected lists are compared whole and in order, so an empty one asserts that nothing of that
// kind happened.
struct KindCase {
    // Becomes part of the test's name, so GoogleTest needs it unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    Arrange arrange;
    ServerEvent event;
    std::vector<std::string> ui;
    std::vector<std::string> telemetry;
    std::vector<std::string> log;
    std::vector<std::string> toasts;  // title keys, filled with the name "Pixel"
    std::vector<std::string> shell;
    // The kind of notice left after the event, which may be one that the arrangement set; nullopt
    // means none.
    std::optional<std::string> notice;
    std::vector<std::string> threads;  // "notice:<id>" and "wake:<name>#<session>"
    // Looks at state that the lists don't cover, such as the prompt or the pad flag. It has a
    // default so that a row can leave it out.
    Check check = nullptr;
};
void PrintTo(const KindCase& c, std::ostream* out) { *out << c.name; }

// The helpers are public and static because the rows' lambdas stand outside the class and are
// handed the running test's fixture by reference.
class RelayKindTest : public RelayFixture, public ::testing::WithParamInterface<KindCase> {
public:
    // Steps that a row's arrangement and check use.
    static void panel_and_window_open(RelayFixture& f) {
        // This call alone leaves the pairing window shut, which the row
        // CodeRequestWithoutWindowIsDeclined relies on; the window needs the second call.
        f.make_pairing_usable();
        open_pairing_window(*f.server_, WindowOpener::User);
    }
    // Records a link lost that many seconds ago for "phone-a", the id that the start rows use.
    // With 30 the return is quiet and the entry is used up; with 60 the toast shows, so exactly a
    // minute is already too long.
    static void ended_seconds_ago(RelayFixture& f, int seconds) {
        (*f.app_->toasts.disconnect_times.lock())["phone-a"] =
            f.clock_->steady_now() - std::chrono::seconds(seconds);
    }
    static void noticed(RelayFixture& f) { set_notice(*f.app_, "pairing_closed"); }
};

// Compared as text, so the order of the keys counts too. first_for_phone follows the event's
// paired_now, and the phone's name and id are not in the JSON.
const std::string paired_start_telemetry =
    R"(desktop_session_start {"first_for_phone":true,"phone_app_version":"2.0","phone_distinct_id":"aid-1","phone_os":"android"})";
const std::string return_start_telemetry =
    R"(desktop_session_start {"first_for_phone":false,"phone_app_version":"2.0","phone_distinct_id":"aid-1","phone_os":"android"})";

std::vector<KindCase> kind_cases() {
    // A session's start and its end both send input-reset to main first and "changed" after it;
    // the comparison keeps them to this order.
    const std::vector<std::string> input_reset_then_changed{"input-reset>main", "changed"};
    // In StartWithoutPhoneFacts, the empty os, app and aid leave three trailing spaces in the
    // session call, while the JSON leaves their keys out. In StartWithinAMinuteOfStartUpIsQuiet,
    // start() runs after SetUp has advanced the clock, so the quiet minute begins again: no toast
    // is expected, though the log line and the telemetry are.
    return {
        {"StartAfterPairing", nullptr, started("phone-a", true), input_reset_then_changed,
         {"start phone-a android 2.0 aid-1", paired_start_telemetry}, {"paired"}, {"notify.connected.title"}, {"tray"},
         std::nullopt, {}},
        {"StartOfAReturningPhone", nullptr, started("phone-a", false), input_reset_then_changed,
         {"start phone-a android 2.0 aid-1", return_start_telemetry}, {"session_start"}, {"notify.connected.title"}, {"tray"},
         std::nullopt, {}},
        {"StartWithoutPhoneFacts", nullptr,
         ServerEvent{ServerEvent::SessionStarted{.id = "phone-a", .name = "Pixel", .os = "", .app = "", .aid = ""}},
         input_reset_then_changed, {"start phone-a   ", R"(desktop_session_start {"first_for_phone":false})"},
         {"session_start"}, {"notify.connected.title"}, {"tray"}, std::nullopt, {}},
        {"StartWithinAMinuteOfStartUpIsQuiet", [](RelayFixture& f) { f.start({}); }, started("phone-a", false),
         input_reset_then_changed, {"start phone-a android 2.0 aid-1", return_start_telemetry}, {"session_start"}, {},
         {"tray"}, std::nullopt, {}},
        {"BackThirtySecondsAfterLosingTheLinkIsQuiet", [](RelayFixture& f) { RelayKindTest::ended_seconds_ago(f, 30); },
         started("phone-a", false), input_reset_then_changed, {"start phone-a android 2.0 aid-1", return_start_telemetry},
         {"session_start"}, {}, {"tray"}, std::nullopt, {},
         [](RelayFixture& f) { EXPECT_TRUE(f.app_->toasts.disconnect_times.lock()->empty()); }},
        {"BackAfterAMinuteToasts", [](RelayFixture& f) { RelayKindTest::ended_seconds_ago(f, 60); },
         started("phone-a", false), input_reset_then_changed, {"start phone-a android 2.0 aid-1", return_start_telemetry},
         {"session_start"}, {"notify.connected.title"}, {"tray"}, std::nullopt, {}},
        {"StartClearsNoticeAndPadFlag",
         [](RelayFixture& f) {
             RelayKindTest::noticed(f);
             f.app_->pad_seen.store(true);
         },
         started("phone-a", false), input_reset_then_changed, {"start phone-a android 2.0 aid-1", return_start_telemetry},
         {"session_start"}, {"notify.connected.title"}, {"tray"}, std::nullopt, {},
         [](RelayFixture& f) { EXPECT_FALSE(f.app_->pad_seen.load()); }},
        {"StartOnRequestClosesPanelAndWindow", RelayKindTest::panel_and_window_open, started("phone-a", true),
         input_reset_then_changed, {"start phone-a android 2.0 aid-1", paired_start_telemetry}, {"paired"},
         {"notify.connected.title"}, {"tray"}, std::nullopt, {},
         [](RelayFixture& f) {
             // This start has paired_now set and auto_idle unset, and it must close both things
             // that the arrangement opened.
             EXPECT_FALSE(f.app_->add_open.load());
             EXPECT_FALSE(f.window_open());
         }},
        {"StartOnItsOwnLeavesPanelAndWindow", RelayKindTest::panel_and_window_open, started("phone-a", false, true),
         input_reset_then_changed, {"start phone-a android 2.0 aid-1", return_start_telemetry}, {"session_start"},
         {"notify.connected.title"}, {"tray"}, std::nullopt, {},
         [](RelayFixture& f) {
             // This start carries auto_idle, and both must stay open, so a phone that connects by
             // itself doesn't end a pairing under way.
             EXPECT_TRUE(f.app_->add_open.load());
             EXPECT_TRUE(f.window_open());
         }},
        {"EndByTimeoutStartsTheNotice", [](RelayFixture& f) { f.app_->pad_seen.store(true); }, ended("phone-a", "timeout"),
         input_reset_then_changed, {"end phone-a timeout"}, {"session_end:timeout"}, {}, {"tray"}, std::nullopt,
         {"notice:phone-a"},
         [](RelayFixture& f) {
             // The stored time is what a later start is measured against. It equals the clock's
             // present time because the fake clock stands still while the event is relayed. Of the
             // end reasons in the table, timeout is the one that starts a notice thread; quit and
             // host_disconnected must leave no time behind.
             EXPECT_EQ(f.app_->toasts.disconnect_times.lock()->at("phone-a"), f.clock_->steady_now());
             EXPECT_FALSE(f.app_->pad_seen.load());
         }},
        {"EndByQuit", nullptr, ended("phone-a", "quit"), input_reset_then_changed, {"end phone-a quit"},
         {"session_end:quit"}, {}, {"tray"}, std::nullopt, {},
         [](RelayFixture& f) { EXPECT_TRUE(f.app_->toasts.disconnect_times.lock()->empty()); }},
        {"EndByRevoke", nullptr, ended("phone-a", "revoked"), input_reset_then_changed, {"end phone-a revoked"},
         {"session_end:revoked"}, {}, {"tray"}, std::nullopt, {}},
        {"EndByTakeOver", nullptr, ended("phone-a", "taken_over"), input_reset_then_changed, {"end phone-a taken_over"},
         {"session_end:taken_over"}, {}, {"tray"}, std::nullopt, {}},
        {"EndByTheUsersDisconnect", nullptr, ended("phone-a", "host_disconnected"), input_reset_then_changed,
         {"end phone-a host_disconnected"}, {"session_end:host_disconnected"}, {}, {"tray"}, std::nullopt, {},
         [](RelayFixture& f) { EXPECT_TRUE(f.app_->toasts.disconnect_times.lock()->empty()); }},
        {"CodeRequestWhilePairingRunsIsShown", RelayKindTest::panel_and_window_open,
         ServerEvent{ServerEvent::SasRequested{7, "Pixel", "Pixel 8", "012 345"}}, {"changed"}, {}, {}, {}, {},
         std::nullopt, {},
         [](RelayFixture& f) {
             EXPECT_EQ(*f.app_->sas_prompt.lock(), (SasPrompt{7, "Pixel", "Pixel 8", "012 345"}));
         }},
        {"CodeRequestWhileMainHiddenIsDeclinedUnseen",
         [](RelayFixture& f) {
             // What a prompt needs is opened first, so the hidden main window is the one thing
             // that can cause the decline. The row's empty event list shows that not even
             // "changed" is sent.
             RelayKindTest::panel_and_window_open(f);
             f.app_->main_shown.store(false);
         },
         ServerEvent{ServerEvent::SasRequested{7, "Pixel", "Pixel 8", "012 345"}}, {}, {}, {}, {}, {}, std::nullopt, {},
         [](RelayFixture& f) { EXPECT_FALSE(f.app_->sas_prompt.lock()->has_value()); }},
        {"CodeRequestWithoutWindowIsDeclined", [](RelayFixture& f) { f.make_pairing_usable(); },
         ServerEvent{ServerEvent::SasRequested{7, "Pixel", "Pixel 8", "012 345"}}, {}, {}, {}, {}, {}, std::nullopt, {},
         [](RelayFixture& f) { EXPECT_FALSE(f.app_->sas_prompt.lock()->has_value()); }},
        {"CodeEndClearsItsPrompt",
         [](RelayFixture& f) { *f.app_->sas_prompt.lock() = SasPrompt{7, "Pixel", "Pixel 8", "012 345"}; },
         ServerEvent{ServerEvent::SasEnded{7}}, {"changed"}, {}, {}, {}, {}, std::nullopt, {},
         [](RelayFixture& f) { EXPECT_FALSE(f.app_->sas_prompt.lock()->has_value()); }},
        {"CodeEndOfAnOlderRequestKeepsThePrompt",
         [](RelayFixture& f) { *f.app_->sas_prompt.lock() = SasPrompt{7, "Pixel", "Pixel 8", "012 345"}; },
         ServerEvent{ServerEvent::SasEnded{6}}, {"changed"}, {}, {}, {}, {}, std::nullopt, {},
         [](RelayFixture& f) { EXPECT_TRUE(f.app_->sas_prompt.lock()->has_value()); }},
        {"Changed", nullptr, ServerEvent{ServerEvent::Changed{}}, {"changed"}, {}, {}, {}, {}, std::nullopt, {}},
        {"PairingOpened", nullptr, ServerEvent{ServerEvent::PairingOpened{}}, {"changed"}, {"desktop_pairing_opened {}"},
         {}, {}, {}, std::nullopt, {}},
        {"PairingResultWithMethod", nullptr, ServerEvent{ServerEvent::PairingResult{"paired", "code"}}, {"changed"},
         {R"(desktop_pairing_result {"method":"code","result":"paired"})"}, {}, {}, {}, std::nullopt, {}},
        {"PairingResultWithoutMethod", nullptr, ServerEvent{ServerEvent::PairingResult{"expired", std::nullopt}},
         {"changed"}, {R"(desktop_pairing_result {"result":"expired"})"}, {}, {}, {}, std::nullopt, {}},
        {"ListenerBackReopensPairing",
         [](RelayFixture& f) { f.make_pairing_usable(); }, ServerEvent{ServerEvent::ListenerChanged{}}, {"changed"}, {},
         {}, {}, {}, std::nullopt, {}, [](RelayFixture& f) { EXPECT_TRUE(f.window_open()); }},
        {"ListenerBackAfterALimitEndDoesNot",
         [](RelayFixture& f) {
             // Pairing is usable, as in the row before, so the limit flag alone keeps the window
             // shut.
             f.make_pairing_usable();
             f.server_->state.lock()->limit = true;
         },
         ServerEvent{ServerEvent::ListenerChanged{}}, {"changed"}, {}, {}, {}, {}, std::nullopt, {},
         [](RelayFixture& f) { EXPECT_FALSE(f.window_open()); }},
        {"ListenerGone",
         [](RelayFixture& f) {
             // The event says just that the listener changed. The relay has to read the flag to
             // learn which way, and with it false no window opens.
             f.make_pairing_usable();
             f.server_->listening.store(false);
         },
         ServerEvent{ServerEvent::ListenerChanged{}}, {"changed"}, {}, {}, {}, {}, std::nullopt, {},
         [](RelayFixture& f) { EXPECT_FALSE(f.window_open()); }},
        {"RefusedBusyIsOnlyCounted", nullptr, refused("busy"), {"changed"},
         {R"(desktop_refused {"reason":"busy","stage":"handshake"})"}, {}, {}, {}, std::nullopt, {}},
        {"RefusedPairingClosed", nullptr, refused("pairing_closed"), {"changed"},
         {R"(desktop_refused {"reason":"pairing_closed","stage":"handshake"})"}, {"refused:pairing_closed"}, {}, {},
         "pairing_closed", {}},
        {"RefusedNotPaired", nullptr, refused("not_paired"), {"changed"},
         {R"(desktop_refused {"reason":"not_paired","stage":"handshake"})"}, {"refused:not_paired"}, {}, {},
         "not_paired", {}},
        {"RefusedOlderPhone", nullptr, refused("version_phone_older"), {"changed"},
         {R"(desktop_refused {"reason":"version_phone_older","stage":"handshake"})"}, {"refused:version_phone_older"},
         {"notify.phone_older.title"}, {}, "version_phone_older", {}},
        {"RefusedNewerPhone", nullptr, refused("version_phone_newer"), {"changed"},
         {R"(desktop_refused {"reason":"version_phone_newer","stage":"handshake"})"}, {"refused:version_phone_newer"},
         {"notify.phone_newer.title"}, {}, "version_phone_newer", {}},
        {"RefusedNewerPhoneWithinTheLimitNoToast",
         [](RelayFixture& f) { (void)may_notify(f.app_->toasts, "version_phone_newer"); }, refused("version_phone_newer"),
         {"changed"}, {R"(desktop_refused {"reason":"version_phone_newer","stage":"handshake"})"},
         {"refused:version_phone_newer"}, {}, {}, "version_phone_newer", {}},
        {"RefusedRateLimitedKeepsTheNotice", [](RelayFixture& f) { RelayKindTest::noticed(f); }, refused("rate_limited"),
         {"changed"}, {R"(desktop_refused {"reason":"rate_limited","stage":"handshake"})"}, {}, {}, {}, "pairing_closed",
         {}},
        {"PhoneChangedRebuildsTheTray", nullptr, ServerEvent{ServerEvent::PhoneChanged{"phone-a"}}, {"changed"}, {},
         {}, {}, {"tray"}, std::nullopt, {}},
        {"PresetsChangedGoesToMainOnly", nullptr, ServerEvent{ServerEvent::PresetsChanged{}}, {"presets-changed>main"}, {},
         {}, {}, {}, std::nullopt, {}},
        {"PresetInteractionGoesToMainOnly", nullptr, ServerEvent{ServerEvent::PresetInteraction{}},
         {"preset-interaction>main"}, {}, {}, {}, {}, std::nullopt, {}},
        {"WakeOfARegisteredPhone",
         [](RelayFixture& f) {
             Phone phone = registered_phone(1);
             // The wake event brings an id and the session number 9; the Bluetooth name comes from
             // the registered phone, giving "wake:Pixel BT#9". For an unknown id the thread is
             // still started, with an empty name.
             phone.bt_name = "Pixel BT";
             f.start({phone});
             // Starting again begins the quiet minute anew, so the clock is moved on as in SetUp.
             f.clock_->advance(std::chrono::seconds(120));
         },
         ServerEvent{ServerEvent::WakeBluetooth{registered_phone(1).id, 9}}, {"changed"}, {}, {}, {}, {}, std::nullopt,
         {"wake:Pixel BT#9"}},
        {"WakeOfAnUnknownPhoneHasNoName", nullptr, ServerEvent{ServerEvent::WakeBluetooth{"nobody", 9}}, {"changed"}, {},
         {}, {}, {}, std::nullopt, {"wake:#9"}},
    };
}

TEST_P(RelayKindTest, EffectsOfOneEvent) {
    const KindCase& c = GetParam();
    // The arrangement runs before the three take() calls below, so the window events, telemetry
    // and shell calls that it causes are dropped and don't count for the relayed event. The notice
    // isn't dropped: the row RefusedRateLimitedKeepsTheNotice expects the "pairing_closed" that
    // its arrangement set.
    if (c.arrange) c.arrange(*this);
    (void)events_->take();
    (void)telemetry_->take();
    (void)shell_->take();

    relay(c.event);

    EXPECT_EQ(events_->take(), c.ui);
    EXPECT_EQ(telemetry_->take(), c.telemetry);
    EXPECT_EQ(log_lines(), c.log);
    std::vector<std::string> titles;
    for (const auto& key : c.toasts) titles.push_back(translate(key, {{"name", "Pixel"}}));
    EXPECT_EQ(toast_titles(), titles);
    EXPECT_EQ(shell_->take(), c.shell);
    EXPECT_EQ(notice_kind(), c.notice);
    std::vector<std::string> threads;
    // The recorders are two lists, so the order between the kinds is lost: notices come first
    // here, whatever started first. No row expects both.
    for (const auto& id : notices_) threads.push_back("notice:" + id);
    for (const auto& wake : wakes_) threads.push_back("wake:" + wake);
    EXPECT_EQ(threads, c.threads);
    if (c.check) c.check(*this);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RelayKindTest, ::testing::ValuesIn(kind_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- sequences ---------------------------------------------------------------------------

TEST_F(RelayFixture, AShortLossOfTheLinkGivesTwoLinesAndNoToast) {
    // The timeout stores the end time and starts the notice thread. The return 30 seconds later
    // falls inside the minute, so it takes the entry out instead of showing a toast.
    relay(ended("phone-a", "timeout"));
    clock_->advance(std::chrono::seconds(30));
    relay(started("phone-a", false));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"session_end:timeout", "session_start"}));
    EXPECT_TRUE(toast_titles().empty());
    // The notice thread that started will find no entry and stay silent.
    EXPECT_TRUE(app_->toasts.disconnect_times.lock()->empty());
}

// The first refusal, at 0 s, shows a toast. At 599 s the limit of 600 still holds, so there is a
// log line and no toast. One second later a toast shows again, which also proves that the
// suppressed refusal didn't restart the count: measured from 599, a single second would have
// passed.
TEST_F(RelayFixture, TwoNewerPhonesWithinTheLimitShowOneToastAndTwoLines) {
    relay(refused("version_phone_newer"));
    clock_->advance(std::chrono::seconds(599));
    relay(refused("version_phone_newer"));
    EXPECT_EQ(toast_titles().size(), 1u);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"refused:version_phone_newer", "refused:version_phone_newer"}));
    clock_->advance(std::chrono::seconds(1));
    relay(refused("version_phone_newer"));
    EXPECT_EQ(toast_titles().size(), 2u);
}

TEST_F(RelayFixture, ADeclinedCodeRequestAnswersTheWaitingHandshake) {
    make_pairing_usable();
    // The pairing window is opened below, so the closed panel is what causes the decline.
    app_->add_open.store(false);
    open_pairing_window(*server_, WindowOpener::User);
    // Must come before the event and with the same id, 7: it puts the waiting confirmation in
    // place that the relay is to answer.
    auto answer = pend_sas(7);
    relay(ServerEvent{ServerEvent::SasRequested{7, "Pixel", "Pixel 8", "012 345"}});
    // relay() has returned by now, so the answer must already be there. The held type is checked
    // before std::get, which throws on another alternative.
    const auto got = answer.poll();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(std::holds_alternative<bool>(*got));
    EXPECT_FALSE(std::get<bool>(*got));
}

// There is one prompt slot: request 8 takes the place of 7 with no SasEnded in between. A late
// SasEnded for 7 then wouldn't clear it, by the rule of the row
// CodeEndOfAnOlderRequestKeepsThePrompt.
TEST_F(RelayFixture, ANewCodeRequestReplacesTheShownPrompt) {
    make_pairing_usable();
    open_pairing_window(*server_, WindowOpener::User);
    relay(ServerEvent{ServerEvent::SasRequested{7, "Pixel", "Pixel 8", "012 345"}});
    relay(ServerEvent{ServerEvent::SasRequested{8, "Galaxy", "S24", "678 901"}});
    EXPECT_EQ(*app_->sas_prompt.lock(), (SasPrompt{8, "Galaxy", "S24", "678 901"}));
}

// Emitting to the windows is one effect among several, so its failure must not hold back the log
// line or the notice, nor the event after it.
TEST_F(RelayFixture, FailedEmitsDoNotStopTheRelay) {
    events_->fail(true);
    relay(ended("phone-a", "timeout"));
    relay(refused("pairing_closed"));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"session_end:timeout", "refused:pairing_closed"}));
    EXPECT_EQ(notice_kind(), std::optional<std::string>("pairing_closed"));
}

TEST(RelayLines, TokensAsTheLogKeepsThem) {
    EXPECT_EQ(session_end_line("timeout"), "session_end:timeout");
    EXPECT_EQ(refused_line("not_paired"), "refused:not_paired");
    // A busy refusal is counted in telemetry and leaves neither a log line nor a notice, as the
    // row RefusedBusyIsOnlyCounted expects.
    EXPECT_FALSE(is_noticed_refusal("busy"));
    EXPECT_FALSE(is_expected_session_end("timeout"));
}

}  // namespace
}  // namespace mirevo::test
