// The injector's call boundaries (one per batch, one per typed character), the typing
// pauses, the per-session virtual pads, and the refusal bookkeeping against a fake clock.
#include "core/input/injector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_foreground.hpp"
#include "platform/fake/fake_input_sink.hpp"
#include "tests/core/input/event_printing.hpp"
#include "tests/core/input/record_printing.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;
using platform::InputRecord;
using platform::KeyboardInput;
using platform::PadCall;
using platform::PadOperation;
using platform::PadReport;
using Records = std::vector<InputRecord>;
using Events = std::vector<InputEvent>;
namespace kf = platform::key_flag;

// These helpers build events, the injector's input; the ones below them build the records expected
// at the sink.
InputEvent key(std::uint8_t usage, bool pressed) { return {InputEvent::Key{usage, pressed}}; }
InputEvent text(std::string t) { return {InputEvent::Text{std::move(t)}}; }
InputEvent pad(std::uint64_t owner, PadState state) { return {InputEvent::Pad{state, owner}}; }
InputEvent pad_gone(std::uint64_t owner) { return {InputEvent::PadGone{owner}}; }

// The record for usage 0x04, whose scan code is 0x1E. The argument says "up", the reverse of the
// "pressed" that key() takes, so key(0x04, true) is matched by a_key(false).
InputRecord a_key(bool up) { return KeyboardInput{.scan = 0x1E, .flags = kf::scan_code | (up ? kf::key_up : 0u)}; }
// Press and release form one Records value because the injector hands a typed character to the
// sink in a single call.
Records typed(char16_t unit) {
    return {KeyboardInput{.scan = unit, .flags = kf::unicode}, KeyboardInput{.scan = unit, .flags = kf::unicode | kf::key_up}};
}
// What a line feed in a text turns into: the Enter key by scan code, with no unicode flag.
Records enter() {
    return {KeyboardInput{.scan = 0x1C, .flags = kf::scan_code},
            KeyboardInput{.scan = 0x1C, .flags = kf::scan_code | kf::key_up}};
}

// Records each pause; the test may act during one (a session ending while it types).
class RecordingPause final : public TypingPause {
public:
    // Returns at once, so typing takes no real time; the durations are kept for the test to
    // compare.
    void pause(std::chrono::milliseconds duration) override {
        pauses.push_back(duration);
        // The count includes the pause just recorded, so the first call gets 1.
        if (during) during(pauses.size());
    }
    std::vector<std::chrono::milliseconds> pauses;
    // Optional; it runs inside the injector's call, between two sends, which lets a
    // single-threaded test change the session at an exact point.
    std::function<void(std::size_t)> during;
};

class InjectorTest : public testing::Test {
protected:
    // The injector owns its sink, so the tests watch it through the shared log, which outlives
    // both. The members are initialised before this body runs, so the log, the window and the
    // clock already exist here.
    InjectorTest() { injector.emplace(std::make_unique<platform::FakeInputSink>(log), foreground, clock); }

    // Without a flag no session can end, and a text is typed to its end.
    void inject(const Events& events, const std::atomic<bool>* active = nullptr) {
        injector->inject_events(events, active, pause);
    }

    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
    std::shared_ptr<platform::FakeForeground> foreground = std::make_shared<platform::FakeForeground>();
    std::shared_ptr<platform::FakeInputLog> log = std::make_shared<platform::FakeInputLog>();
    RecordingPause pause;
    // An optional, so that a test can destroy the injector early and look at what its destructor
    // sent.
    std::optional<Injector> injector;
};

// --- Call boundaries.

struct BatchCase {
    const char* name;
    Events events;
    // One entry for each call to the sink, in order; records that must travel together share an
    // entry.
    std::vector<Records> sends;
    // The number of typing pauses, which can exceed the number of characters sent.
    std::size_t pauses;
};
void PrintTo(const BatchCase& c, std::ostream* out) { *out << c.name; }

class InjectorBatches : public InjectorTest, public testing::WithParamInterface<BatchCase> {};

TEST_P(InjectorBatches, KeepOneCallPerBatchAndOnePerCharacter) {
    inject(GetParam().events);
    EXPECT_THAT(log->sends(), testing::ElementsAreArray(GetParam().sends));
    // The length is spelled as 30ms here and not taken from typing_pause, so a change of that
    // constant shows up.
    EXPECT_EQ(pause.pauses, std::vector<std::chrono::milliseconds>(GetParam().pauses, 30ms));
}

// A text splits its batch: in "hi" between two key events, the key before goes out first, then
// each character in its own call, then the key after, four calls with two pauses. For "a\r\nb" the
// carriage return sends nothing but still pauses, hence three calls and four pauses. A batch that
// yields no records must make no call at all, not an empty one.
INSTANTIATE_TEST_SUITE_P(
    Calls, InjectorBatches,
    testing::Values(
        BatchCase{"KeysMouseAndMediaInOneCall",
                  {key(0x04, true), {InputEvent::MouseMove{3, -4}}, {InputEvent::Wheel{1, 0}},
                   {InputEvent::Consumer{true, 0x00E9}}, {InputEvent::MouseButton{MouseButton::Right, false}},
                   key(0x04, false)},
                  {{a_key(false), platform::mouse_move(3, -4), platform::mouse_wheel(120),
                    KeyboardInput{.virtual_key = 0xAF, .flags = kf::extended_key},
                    platform::mouse_buttons(platform::mouse_flag::right_up), a_key(true)}},
                  0},
        BatchCase{"TextSendsWhatCameBeforeThenEachCharacterThenTheRest",
                  {key(0x04, true), text("hi"), key(0x04, false)},
                  {{a_key(false)}, typed('h'), typed('i'), {a_key(true)}},
                  2},
        BatchCase{"CarriageReturnLineFeedIsOneEnterButTwoPauses",
                  {text("a\r\nb")},
                  {typed('a'), enter(), typed('b')},
                  4},
        BatchCase{"SurrogatePairIsOneCallOfFourRecords",
                  {text("\xF0\x9F\x98\x80")},
                  {{KeyboardInput{.scan = 0xD83D, .flags = kf::unicode},
                    KeyboardInput{.scan = 0xD83D, .flags = kf::unicode | kf::key_up},
                    KeyboardInput{.scan = 0xDE00, .flags = kf::unicode},
                    KeyboardInput{.scan = 0xDE00, .flags = kf::unicode | kf::key_up}}},
                  1},
        BatchCase{"UnknownUsagesSendNothing",
                  {key(0x01, true), {InputEvent::Consumer{true, 0x0183}}, {InputEvent::Wheel{0, 0}}},
                  {},
                  0}));

TEST_F(InjectorTest, SessionEndingWhileTypingStopsBeforeTheNextCharacterAndDropsTheRest) {
    std::atomic<bool> active{true};
    // The session ends in the pause after the first character, when "a" has already reached the
    // sink.
    pause.during = [&](std::size_t count) {
        if (count == 1) active = false;
    };
    // The key event after the text belongs to the same ended session, so it must be dropped along
    // with "b" and "c".
    inject({text("abc"), key(0x04, true)}, &active);
    EXPECT_THAT(log->sends(), testing::ElementsAre(typed('a')));
    EXPECT_EQ(pause.pauses.size(), 1u);
}

TEST_F(InjectorTest, AnInactiveSessionStillSendsWhatCameBeforeItsText) {
    // Inactive from the start: the flag stops the typing, while the key queued ahead of the text
    // is still sent. A key release waiting there would otherwise be lost and leave its key held
    // down.
    std::atomic<bool> active{false};
    inject({key(0x04, true), text("abc")}, &active);
    EXPECT_THAT(log->sends(), testing::ElementsAre(Records{a_key(false)}));
}

// --- Virtual pads.

struct PadStep {
    Events events;
    // Whether plugging in succeeds during this step.
    bool driver = true;
    // Makes the submits of this step fail with a reason, as for a pad that has disappeared.
    bool submit_fails = false;
};
struct PadCase {
    const char* name;
    std::vector<PadStep> steps;
    // Attempts count too: a plug-in without a driver and a submit that fails are both in the list.
    std::vector<PadCall> calls;
    // The sessions that still hold a pad after the last step.
    std::set<std::uint64_t> plugged;
};
void PrintTo(const PadCase& c, std::ostream* out) { *out << c.name; }

const PadState pressed_a{.buttons = pad_button::a};
const PadState pulled{.right_trigger = 200};
const PadReport report_a{.buttons = 0x1000};
const PadReport report_pulled{.right_trigger = 200};

class InjectorPads : public InjectorTest, public testing::WithParamInterface<PadCase> {};

TEST_P(InjectorPads, FollowThePadOperations) {
    for (const auto& step : GetParam().steps) {
        // Both settings are applied anew for each step, so a failure set up in one step does not
        // leak into the next.
        log->set_pad_driver_present(step.driver);
        log->set_submit_failure(step.submit_fails ? std::optional<std::string>("gone") : std::nullopt);
        inject(step.events);
    }
    EXPECT_THAT(log->pad_calls(), testing::ElementsAreArray(GetParam().calls));
    // The injector's own view is compared as well as the calls, since a failed pad left in its set
    // would keep the next event from plugging in again.
    EXPECT_EQ(injector->plugged_pads(), GetParam().plugged);
    EXPECT_TRUE(log->sends().empty()) << "pad events never make an injection call";
}

// An empty PadState or report is the neutral one. Without a driver each event makes one plug-in
// attempt and no submit, so the third event, with the driver back, plugs in and submits. After a
// failed submit the injector still tries a neutral report and unplugs before the next event starts
// over. In the last case owner 3 has no pad, so its PadGone makes no call, and the pad of owner 2
// stays.
INSTANTIATE_TEST_SUITE_P(
    Pads, InjectorPads,
    testing::Values(
        PadCase{"FirstEventPlugsInOnePadPerSession",
                {{{pad(1, pressed_a), pad(2, pulled), pad(1, {})}}},
                {{PadOperation::plug_in, 1, {}},
                 {PadOperation::submit, 1, report_a},
                 {PadOperation::plug_in, 2, {}},
                 {PadOperation::submit, 2, report_pulled},
                 {PadOperation::submit, 1, {}}},
                {1, 2}},
        PadCase{"WithoutADriverEventsVanishAndEachTriesAgain",
                {{{pad(1, pressed_a)}, false}, {{pad(1, pulled)}, false}, {{pad(1, pressed_a)}, true}},
                {{PadOperation::plug_in, 1, {}},
                 {PadOperation::plug_in, 1, {}},
                 {PadOperation::plug_in, 1, {}},
                 {PadOperation::submit, 1, report_a}},
                {1}},
        PadCase{"FailedSubmitRemovesThePadAndTheNextEventPlugsInAnew",
                {{{pad(1, pressed_a)}, true, true}, {{pad(1, pulled)}}},
                {{PadOperation::plug_in, 1, {}},
                 {PadOperation::submit, 1, report_a},
                 {PadOperation::submit, 1, {}},
                 {PadOperation::unplug, 1, {}},
                 {PadOperation::plug_in, 1, {}},
                 {PadOperation::submit, 1, report_pulled}},
                {1}},
        PadCase{"PadGoneSendsNeutralThenUnplugsOnlyItsOwnPad",
                {{{pad(1, pressed_a), pad(2, pulled)}}, {{pad_gone(1), pad_gone(3)}}},
                {{PadOperation::plug_in, 1, {}},
                 {PadOperation::submit, 1, report_a},
                 {PadOperation::plug_in, 2, {}},
                 {PadOperation::submit, 2, report_pulled},
                 {PadOperation::submit, 1, {}},
                 {PadOperation::unplug, 1, {}}},
                {2}}));

TEST_F(InjectorTest, ReleasingTheInjectorUnplugsEveryPadAfterANeutralReport) {
    inject({pad(4, pressed_a), pad(9, pulled)});
    // Drops the plug-in calls, leaving just what the release itself does.
    log->clear_calls();
    injector.reset();
    // Calls are matched in any order, so the test does not depend on which of the two pads goes
    // first.
    EXPECT_THAT(log->pad_calls(), testing::UnorderedElementsAre(PadCall{PadOperation::submit, 4, {}},
                                                                PadCall{PadOperation::unplug, 4, {}},
                                                                PadCall{PadOperation::submit, 9, {}},
                                                                PadCall{PadOperation::unplug, 9, {}}));
    EXPECT_TRUE(log->plugged_pads().empty());
}

// --- Refusal bookkeeping. Each step moves the clock, sets the window in front and the
// sink's acceptance, injects a batch and tells which callbacks it expects.

enum class Batch { keys, pad, none };
struct RefusalStep {
    // Steps must be listed in rising order, because the test moves the clock forward to each one.
    std::chrono::milliseconds at;  // since the case began
    bool elevated = false;
    // Fewer than the batch holds counts as a refusal, even in front of a normal window.
    std::optional<std::size_t> accept;  // records each send accepts; none: all
    Batch batch = Batch::keys;
    int blocked = 0;    // blocked callbacks this step
    int unblocked = 0;  // unblocked callbacks this step
};
struct RefusalCase {
    const char* name;
    std::vector<RefusalStep> steps;
    // The total over all steps. It shows that the answer about the window is kept for a while and
    // not asked for at every send.
    int elevation_queries;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class InjectorRefusals : public InjectorTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(InjectorRefusals, CallBlockedForEveryRefusedSendAndUnblockedOnceAfter) {
    int blocked = 0, unblocked = 0;
    injector->set_blocked_callback([&](std::optional<std::string>) { ++blocked; });
    injector->set_unblocked_callback([&] { ++unblocked; });
    const auto start = clock->steady_now();
    int step_index = 0;
    for (const auto& step : GetParam().steps) {
        // Advances by the distance still missing, so the times in the table are absolute and do
        // not add up.
        clock->advance(start + step.at - clock->steady_now());
        foreground->set_elevated(step.elevated);
        log->set_accept_limit(step.accept);
        // Differences are compared, so each step is judged by its own callbacks and a surplus call
        // is pinned to the step that made it.
        const int blocked_before = blocked, unblocked_before = unblocked;
        switch (step.batch) {
            // Two records, so that an accept limit of 1 takes one and leaves one out.
            case Batch::keys: inject({key(0x04, true), key(0x05, true)}); break;
            case Batch::pad: inject({pad(1, pressed_a)}); break;
            case Batch::none: inject({}); break;
        }
        EXPECT_EQ(blocked - blocked_before, step.blocked) << "step " << step_index;
        EXPECT_EQ(unblocked - unblocked_before, step.unblocked) << "step " << step_index;
        ++step_index;
    }
    EXPECT_EQ(foreground->elevation_queries(), GetParam().elevation_queries);
}

// An answer about the window holds for two seconds. In the second case it is asked at 0 ms, so at
// 1999 ms the old answer still refuses although the window is normal by then; at 2000 ms the
// second query finds it normal and the unblocked callback runs, and 2500 ms reuses that answer. In
// the last case a pad event at 3010 ms leaves the refusal standing, because just sends of keys and
// the like can end it.
INSTANTIATE_TEST_SUITE_P(
    Refusals, InjectorRefusals,
    testing::Values(
        RefusalCase{"ElevatedWindowRefusesEverySendEvenWhenAllRecordsWereTaken",
                    {{0ms, true, {}, Batch::keys, 1, 0}, {500ms, true, {}, Batch::keys, 1, 0},
                     {1000ms, true, {}, Batch::keys, 1, 0}},
                    1},
        RefusalCase{"NormalWindowIsSeenAtTheNextCheckAtMostTwoSecondsLater",
                    {{0ms, true, {}, Batch::keys, 1, 0}, {1999ms, false, {}, Batch::keys, 1, 0},
                     {2000ms, false, {}, Batch::keys, 0, 1}, {2500ms, false, {}, Batch::keys, 0, 0}},
                    2},
        RefusalCase{"RecordsLeftOutAreARefusal",
                    {{0ms, false, 1, Batch::keys, 1, 0}, {10ms, false, 1, Batch::keys, 1, 0},
                     {20ms, false, {}, Batch::keys, 0, 1}},
                    1},
        RefusalCase{"PadOnlyAndEmptyBatchesCallNeitherAndAskNothing",
                    {{0ms, true, {}, Batch::pad, 0, 0}, {10ms, true, 0, Batch::none, 0, 0},
                     {3000ms, true, {}, Batch::keys, 1, 0}, {3010ms, false, {}, Batch::pad, 0, 0}},
                    1}));

TEST_F(InjectorTest, RefusalNamesTheProgramInFront) {
    std::vector<std::optional<std::string>> names;
    injector->set_blocked_callback([&](std::optional<std::string> name) { names.push_back(std::move(name)); });
    foreground->set_elevated(true);
    foreground->set_program_path("C:\\Windows\\System32\\Taskmgr.exe");
    inject({key(0x04, true)});
    // The clock has not moved, so the elevated answer is reused, but the name is looked up again
    // for this refusal. Without a path the callback still runs, with no name.
    foreground->set_program_path(std::nullopt);
    inject({key(0x04, false)});
    EXPECT_THAT(names, testing::ElementsAre(std::optional<std::string>("Taskmgr"), std::nullopt));
    EXPECT_TRUE(injector->blocked());
}

// A failed device write is the sink's own failure: said once with its reason, never taken
// for a refusal by an elevated window, and said again only after a send went through.
TEST_F(InjectorTest, ASinkFailureIsReportedOnceAndIsNoRefusal) {
    int blocked = 0, unblocked = 0;
    std::vector<std::string> errors;
    injector->set_blocked_callback([&](std::optional<std::string>) { ++blocked; });
    injector->set_unblocked_callback([&] { ++unblocked; });
    injector->set_sink_error_callback([&](const std::string& reason) { errors.push_back(reason); });
    // One of two records accepted would be a refusal by itself; the failure reason set next is
    // what makes it the sink's own error.
    log->set_accept_limit(1);
    log->set_send_failure("uinput write: No such device (os error 19)");
    inject({key(0x04, true), key(0x05, true)});
    // Fails again, yet adds no second entry to the errors, since no send has succeeded in between.
    inject({text("ab")});
    EXPECT_THAT(errors, testing::ElementsAre("uinput write: No such device (os error 19)"));
    // Lifting the limit lets the next send through, and that success is what allows a later
    // failure to be reported again.
    log->set_accept_limit(std::nullopt);
    inject({key(0x04, false)});
    log->set_accept_limit(0);
    inject({key(0x04, true)});
    EXPECT_EQ(errors.size(), 2u) << "a new failure after a send that went through";
    EXPECT_EQ(blocked, 0);
    EXPECT_EQ(unblocked, 0);
    // Elevated windows and sink failures are kept apart, so a broken device must not leave the
    // injector marked as blocked.
    EXPECT_FALSE(injector->blocked());
}

// A sink with no key free for a character yet: the injector waits as long as asked (the
// pump serves the other phones meanwhile) and sends the same character again.
TEST_F(InjectorTest, ACharacterTheSinkCannotTakeYetIsSentAgainAfterTheWaitItAsks) {
    int blocked = 0;
    injector->set_blocked_callback([&](std::optional<std::string>) { ++blocked; });
    // The first two sends are answered with a request to try again in 300 ms.
    log->set_retry(2, 300ms);
    inject({text("xy")});
    // The log also holds the tries that were turned down: x appears three times, two turned down
    // and one taken, and then y once.
    EXPECT_EQ(log->sends(), (std::vector<Records>{typed(u'x'), typed(u'x'), typed(u'x'), typed(u'y')}));
    // The two waits asked for come first and take the place of the typing pause, which follows
    // each character once it is taken.
    EXPECT_EQ(pause.pauses, (std::vector<std::chrono::milliseconds>{300ms, 300ms, typing_pause, typing_pause}));
    EXPECT_EQ(blocked, 0);
}

TEST_F(InjectorTest, ASessionEndingWhileACharacterWaitsForAKeyStopsTheText) {
    std::atomic<bool> active{true};
    // Five retries are more than the test reaches, so the character is still waiting when the
    // session ends.
    log->set_retry(5, 300ms);
    pause.during = [&](std::size_t) { active = false; };
    inject({text("xy"), key(0x04, true)}, &active);
    // The flag is looked at again after the wait, so x is not retried, and y and the key after the
    // text are dropped.
    EXPECT_EQ(log->sends(), (std::vector<Records>{typed(u'x')}));
}

TEST_F(InjectorTest, ReleasingTheSinkUnplugsThePadsDestroysTheSinkAndDropsLaterInput) {
    inject({pad(4, pressed_a)});
    log->clear_calls();
    // Unlike destroying the injector, this leaves an object that can still be called, so later
    // input has to be swallowed quietly.
    injector->release_sink();
    // Here the order counts: the neutral report goes before the unplug, so that no button stays
    // pressed in the program that reads the pad.
    EXPECT_EQ(log->pad_calls(), (std::vector<PadCall>{{PadOperation::submit, 4, {}}, {PadOperation::unplug, 4, {}}}));
    EXPECT_TRUE(log->sink_destroyed());
    log->clear_calls();
    // A key, a text and a pad event take different ways through the injector, and the direct
    // send_inputs call below is a fourth; none may reach for the sink that is gone.
    inject({key(0x04, true), text("a"), pad(4, pressed_a)});
    injector->send_inputs({a_key(false)});
    EXPECT_TRUE(log->calls().empty());
}

TEST(InjectorStandIn, RecordsTheBackendCannotExpressAreNoRefusal) {
    auto clock = std::make_shared<platform::FakeClock>();
    Injector injector(platform::create_dropping_input_sink(), std::make_shared<platform::FakeForeground>(), clock);
    int blocked = 0;
    injector.set_blocked_callback([&](std::optional<std::string>) { ++blocked; });
    // Goes straight to the sending step, with no events to translate; neither the callback nor the
    // blocked state may react.
    injector.send_inputs({a_key(false), a_key(true)});
    EXPECT_EQ(blocked, 0);
    EXPECT_FALSE(injector.blocked());
}

}  // namespace
}  // namespace mirevo
