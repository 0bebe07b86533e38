// The uinput backend's event frames, checked against a fake device node: keys, media keys,
// moves, buttons, the wheels with their high-resolution axes, typed text, and the virtual
// Xbox 360 controllers.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <linux/input.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/input_backends.hpp"
#include "tests/platform/fake_uinput.hpp"

namespace mirevo::platform {

// Readable failures: "{EV_KEY, 30, 1}".
namespace uinput {
// GoogleTest finds PrintTo through argument-dependent lookup, so this overload has to stand in the
// namespace of Event itself. Elsewhere it would be passed over and a failed comparison of frames
// would print in the default form.
void PrintTo(const Event& e, std::ostream* os) { *os << "{" << e.type << ", " << e.code << ", " << e.value << "}"; }
}  // namespace uinput
// The error text is not printed, so a test that cares about it compares result.error on its own,
// as the failed-write test does.
void PrintTo(const SendResult& r, std::ostream* os) {
    *os << "{accepted " << r.accepted << ", unsupported " << r.unsupported << "}";
}

namespace {

using testing::FakeDeviceFactory;
using uinput::Event;

// Ends a frame: evdev readers take the events before a SYN_REPORT as one change. Its place in an
// expected list therefore tells which events belong together and which come one after the other.
constexpr Event kSyn{EV_SYN, SYN_REPORT, 0};
// Keys and buttons share EV_KEY, so this builds mouse and pad buttons too. The value is 1 for a
// press and 0 for a release.
Event key(std::uint16_t code, std::int32_t value) { return {EV_KEY, code, value}; }
Event rel(std::uint16_t code, std::int32_t value) { return {EV_REL, code, value}; }
Event abs(std::uint16_t code, std::int32_t value) { return {EV_ABS, code, value}; }

// A uinput sink on a fake node: devices[0] is the keyboard and mouse, pads come after it.
struct UinputFixture {
    using TextSinkMaker = std::function<std::unique_ptr<InputSink>(testing::FakeDeviceRecord& keyboard_mouse)>;

    // The keyboard and mouse device is created before the sink, which fixes it at index 0 and puts
    // the first pad at index 1. The text sink maker runs after that, because keyboard_mouse()
    // needs the record to be there; with no maker the sink gets a null text sink.
    explicit UinputFixture(const TextSinkMaker& make_text_sink = nullptr)
        : factory(std::make_shared<FakeDeviceFactory>()) {
        auto device = factory->create(keyboard_mouse_description());
        sink = make_uinput_sink(std::move(*device), factory,
                                make_text_sink ? make_text_sink(keyboard_mouse()) : nullptr);
    }
    testing::FakeDeviceRecord& keyboard_mouse() { return *factory->devices.at(0); }

    // Shared with the sink, and held here as well so that a test can still read the device records
    // after it has reset the sink.
    std::shared_ptr<FakeDeviceFactory> factory;
    std::unique_ptr<InputSink> sink;
};

// ---- keyboard and mouse -------------------------------------------------------------------

struct SequenceCase {
    const char* name;
    std::vector<InputRecord> records;  // sent one call at a time when `call_per_record`
    // What the writes hold, joined in order. Frame ends show as kSyn, but the borders between
    // writes do not; OneWritePerRecordSoACallKeepsItsOrder looks at those.
    std::vector<Event> events;
    SendResult result;  // summed over the calls
    bool call_per_record = false;
};

// Puts a move and further flags, such as a button change, into one record, to show how a record
// with two effects is split into frames.
MouseInput move_and(std::int32_t dx, std::int32_t dy, std::uint32_t flags) {
    return MouseInput{.dx = dx, .dy = dy, .flags = mouse_flag::move | flags};
}

// Prints the name in place of the whole record and event lists when a case fails.
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

// A notch of the wheel is 120 units: 360 gives a high-resolution 360 and 3 whole steps. In the
// parts case the vertical wheel gets 60 (no step), 60 (sum 120, one step up, nothing left), -30
// (no step) and -90 (sum -120, one step down), while the 60 on the horizontal wheel is counted
// apart. A move of (0, 0) counts as accepted although it writes nothing; a record with no key to
// press counts as unsupported and does not stop those after it. Buttons released by one record
// come out right before middle, whatever the order of the flags.
const SequenceCase kSequences[] = {
    {"ScanCodePressThenRelease",
     {key_by_scan_code(0x1E, false, Transition::down), key_by_scan_code(0x1E, false, Transition::up)},
     {key(KEY_A, 1), kSyn, key(KEY_A, 0), kSyn},
     {2, 0}},
    {"ExtendedMarkChoosesTheOtherKey",
     {key_by_scan_code(0x1C, true, Transition::down), key_by_scan_code(0x1C, false, Transition::down),
      key_by_scan_code(0x48, true, Transition::down), key_by_scan_code(0x48, false, Transition::down)},
     {key(KEY_KPENTER, 1), kSyn, key(KEY_ENTER, 1), kSyn, key(KEY_UP, 1), kSyn, key(KEY_KP8, 1), kSyn},
     {4, 0}},
    {"ShiftIsDownBeforeTheKeyItShapes",
     {key_by_scan_code(0x2A, false, Transition::down), key_by_scan_code(0x1E, false, Transition::down),
      key_by_scan_code(0x1E, false, Transition::up), key_by_scan_code(0x2A, false, Transition::up)},
     {key(KEY_LEFTSHIFT, 1), kSyn, key(KEY_A, 1), kSyn, key(KEY_A, 0), kSyn, key(KEY_LEFTSHIFT, 0), kSyn},
     {4, 0}},
    // Pause travels as a virtual key with scan 0x45 but no scan-code flag: going by the scan
    // code would press Num Lock.
    {"PauseGoesByItsVirtualKey",
     {key_by_virtual_key(virtual_key::pause, 0x45, 0, Transition::down),
      key_by_virtual_key(virtual_key::pause, 0x45, 0, Transition::up)},
     {key(KEY_PAUSE, 1), kSyn, key(KEY_PAUSE, 0), kSyn},
     {2, 0}},
    {"MediaKeysGoByVirtualKey",
     {key_by_virtual_key(virtual_key::volume_up, 0, key_flag::extended_key, Transition::down),
      key_by_virtual_key(virtual_key::volume_up, 0, key_flag::extended_key, Transition::up),
      key_by_virtual_key(virtual_key::media_play_pause, 0, key_flag::extended_key, Transition::down)},
     {key(KEY_VOLUMEUP, 1), kSyn, key(KEY_VOLUMEUP, 0), kSyn, key(KEY_PLAYPAUSE, 1), kSyn},
     {3, 0}},
    {"RelativeMove", {mouse_move(5, -3)}, {rel(REL_X, 5), rel(REL_Y, -3), kSyn}, {1, 0}},
    {"MoveAlongOneAxis", {mouse_move(0, 7), mouse_move(-2, 0)}, {rel(REL_Y, 7), kSyn, rel(REL_X, -2), kSyn}, {2, 0}},
    {"MoveOfNothingWritesNothing", {mouse_move(0, 0)}, {}, {1, 0}},
    {"EachButtonChangeInAFrameOfItsOwn",
     {mouse_buttons(mouse_flag::left_down | mouse_flag::left_up), mouse_buttons(mouse_flag::right_down),
      mouse_buttons(mouse_flag::middle_down), mouse_buttons(mouse_flag::middle_up | mouse_flag::right_up)},
     {key(BTN_LEFT, 1), kSyn, key(BTN_LEFT, 0), kSyn, key(BTN_RIGHT, 1), kSyn, key(BTN_MIDDLE, 1), kSyn,
      key(BTN_RIGHT, 0), kSyn, key(BTN_MIDDLE, 0), kSyn},
     {4, 0}},
    {"MoveComesBeforeTheButtonOfTheSameRecord",
     {InputRecord{move_and(1, 2, mouse_flag::right_down)}},
     {rel(REL_X, 1), rel(REL_Y, 2), kSyn, key(BTN_RIGHT, 1), kSyn},
     {1, 0}},
    {"WheelStepsWithHighResolution",
     {mouse_wheel(-120), mouse_wheel(360), mouse_hwheel(240), mouse_hwheel(-120)},
     {rel(REL_WHEEL_HI_RES, -120), rel(REL_WHEEL, -1), kSyn, rel(REL_WHEEL_HI_RES, 360), rel(REL_WHEEL, 3), kSyn,
      rel(REL_HWHEEL_HI_RES, 240), rel(REL_HWHEEL, 2), kSyn, rel(REL_HWHEEL_HI_RES, -120), rel(REL_HWHEEL, -1),
      kSyn},
     {4, 0}},
    // Parts of a notch add up per wheel, across calls, until they make a whole one.
    {"PartsOfANotchAddUpAcrossCalls",
     {mouse_wheel(60), mouse_hwheel(60), mouse_wheel(60), mouse_wheel(-30), mouse_wheel(-90)},
     {rel(REL_WHEEL_HI_RES, 60), kSyn, rel(REL_HWHEEL_HI_RES, 60), kSyn, rel(REL_WHEEL_HI_RES, 60),
      rel(REL_WHEEL, 1), kSyn, rel(REL_WHEEL_HI_RES, -30), kSyn, rel(REL_WHEEL_HI_RES, -90), rel(REL_WHEEL, -1),
      kSyn},
     {5, 0},
     true},
    {"TextHasNoKeysHere",
     {unicode_unit('h', Transition::down), unicode_unit('h', Transition::up)},
     {},
     {0, 2}},
    {"RecordsWithoutAKeyAreSkippedAndTheRestStillArrive",
     {key_by_scan_code(0x00, false, Transition::down), key_by_virtual_key(0x41, 0, 0, Transition::down),
      InputRecord{MouseInput{.dx = 10, .dy = 10, .flags = mouse_flag::move | mouse_flag::absolute}},
      key_by_scan_code(0x01, false, Transition::down)},
     {key(KEY_ESC, 1), kSyn},
     {1, 3}},
};

class UinputSequences : public ::testing::TestWithParam<SequenceCase> {};

// Events and counts are checked separately, because a record can be accepted without an event and
// an unsupported one leaves no trace in the log.
TEST_P(UinputSequences, WriteTheseFrames) {
    const auto& c = GetParam();
    UinputFixture fx;
    SendResult total;
    // Sums the counts over the calls, so that cases sent in one call and cases sent record by
    // record are compared with the same kind of expected result.
    auto add = [&total](SendResult r) {
        total.accepted += r.accepted;
        total.unsupported += r.unsupported;
    };
    if (c.call_per_record) {
        // A span of one record per call. What one call leaves over, such as half a notch, has to
        // be kept in the sink to count in the next one.
        for (const auto& r : c.records) add(fx.sink->send_inputs(std::span(&r, 1)));
    } else {
        add(fx.sink->send_inputs(c.records));
    }
    EXPECT_EQ(fx.keyboard_mouse().events(), c.events);
    EXPECT_EQ(total, c.result);
}

// The case names become parts of the test names, so they must be unique within the table and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, UinputSequences, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

// The kernel drops events whose code the device did not declare, and the write still succeeds. A
// code missing from the description would thus lose input without an error, which the frame tests
// on a fake node cannot show.
TEST(UinputKeyboardMouse, DeviceDeclaresKeysButtonsMovesAndBothWheelsInHighResolution) {
    const auto description = keyboard_mouse_description();
    auto has_key = [&](std::uint16_t k) { return std::ranges::find(description.keys, k) != description.keys.end(); };
    for (const auto k : {KEY_A, KEY_KPENTER, KEY_PAUSE, KEY_VOLUMEUP, KEY_BACK, BTN_LEFT, BTN_RIGHT, BTN_MIDDLE})
        EXPECT_TRUE(has_key(k)) << k;
    for (const auto axis : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES})
        EXPECT_NE(std::ranges::find(description.relative_axes, axis), description.relative_axes.end()) << axis;
    // The device is a relative pointer. Absolute axes could make the desktop class it as another
    // kind of device, and absolute moves are counted as unsupported in the table above.
    EXPECT_TRUE(description.absolute_axes.empty());
}

// Looks at the separate writes rather than the joined events: three records have to give three
// writes, in the order of the records.
TEST(UinputKeyboardMouse, OneWritePerRecordSoACallKeepsItsOrder) {
    UinputFixture fx;
    const InputRecord records[] = {key_by_scan_code(0x1E, false, Transition::down), mouse_move(1, 1),
                                   mouse_wheel(120)};
    (void)fx.sink->send_inputs(records);
    // Fatal on a mismatch, because the lines below index into the writes.
    ASSERT_EQ(fx.keyboard_mouse().writes.size(), 3u);
    EXPECT_EQ(fx.keyboard_mouse().writes[0].front(), key(KEY_A, 1));
    EXPECT_EQ(fx.keyboard_mouse().writes[1].front(), rel(REL_X, 1));
    EXPECT_EQ(fx.keyboard_mouse().writes[2].front(), rel(REL_WHEEL_HI_RES, 120));
}

TEST(UinputKeyboardMouse, AFailedWriteEndsTheCallAndCountsOnlyWhatArrived) {
    UinputFixture fx;
    // The number is the zero-based index of the write that fails: write 0, the press of A, goes
    // through and write 1, the second key, does not.
    fx.keyboard_mouse().fail_write = 1;
    const InputRecord records[] = {key_by_scan_code(0x1E, false, Transition::down),
                                   key_by_scan_code(0x30, false, Transition::down),
                                   key_by_scan_code(0x2E, false, Transition::down)};
    const auto result = fx.sink->send_inputs(records);
    // One record arrived. The one that failed and the one after it count neither as accepted nor
    // as unsupported, so the caller can tell a broken device from records that have no key.
    EXPECT_EQ(result.accepted, 1u);
    EXPECT_EQ(result.unsupported, 0u);
    // The failure is the device's, and says so: no refusal by the system.
    EXPECT_EQ(result.error, "uinput write: No such device (os error 19)");
    // The third key is missing as well: the call stops at the failure and does not try the rest.
    EXPECT_EQ(fx.keyboard_mouse().events(), (std::vector<Event>{key(KEY_A, 1), kSyn}));
}

// ---- typed text through the layout's keys (a Wayland desktop) ---------------------------

// The character typed is the one sent: Caps Lock as the desktop's LEDs say, and the
// modifiers the phone holds from its keyboard reports, change neither it nor make it a
// shortcut, and what the phone holds is held again after it.
struct LayoutTextCase {
    const char* name;
    std::vector<Event> leds;  // written back by the desktop before the records
    std::vector<InputRecord> records;
    std::vector<Event> events;
};

// The down unit produces the whole tap, press and release, together with the Shift it needs.
InputRecord typed(char16_t c) { return unicode_unit(c, Transition::down); }
// The up unit writes no event of its own, as the tap is already complete, but it still counts as
// accepted.
InputRecord typed_up(char16_t c) { return unicode_unit(c, Transition::up); }
constexpr Event kCapsOn{EV_LED, LED_CAPSL, 1};
constexpr Event kCapsOff{EV_LED, LED_CAPSL, 0};
// Set next to Caps Lock in one case, to show that another LED is not taken for it.
constexpr Event kNumOn{EV_LED, LED_NUML, 1};

// For a letter, Shift is pressed when exactly one of "capital" and "Caps Lock on" holds: with Caps
// Lock on, 'h' needs Shift and 'H' does not. Digits and signs ignore Caps Lock, so '1' stays plain
// and '!' takes Shift. Held modifiers are released together in one frame before the character and
// pressed together in one frame after it. A Shift held by the phone is not reused for 'A': it is
// let go, a Shift of the character's own is pressed and released, and then the held one is pressed
// again. A modifier released in between is not brought back, as the second 'x' shows.
const std::vector<LayoutTextCase> kLayoutText = {
    {"PlainAndShiftedCharacters", {}, {typed('a'), typed_up('a'), typed('A'), typed_up('A')},
     {key(KEY_A, 1), kSyn, key(KEY_A, 0), kSyn,
      key(KEY_LEFTSHIFT, 1), kSyn, key(KEY_A, 1), kSyn, key(KEY_A, 0), kSyn, key(KEY_LEFTSHIFT, 0), kSyn}},
    {"CapsLockOnShiftsLettersTheOtherWay", {kNumOn, kCapsOn}, {typed('h'), typed('H')},
     {key(KEY_LEFTSHIFT, 1), kSyn, key(KEY_H, 1), kSyn, key(KEY_H, 0), kSyn, key(KEY_LEFTSHIFT, 0), kSyn,
      key(KEY_H, 1), kSyn, key(KEY_H, 0), kSyn}},
    {"CapsLockLeavesDigitsAndSignsAlone", {kCapsOn}, {typed('1'), typed('!')},
     {key(KEY_1, 1), kSyn, key(KEY_1, 0), kSyn,
      key(KEY_LEFTSHIFT, 1), kSyn, key(KEY_1, 1), kSyn, key(KEY_1, 0), kSyn, key(KEY_LEFTSHIFT, 0), kSyn}},
    {"TheLastLedWrittenCounts", {kCapsOn, kCapsOff}, {typed('h')}, {key(KEY_H, 1), kSyn, key(KEY_H, 0), kSyn}},
    {"AHeldCtrlIsLetGoAroundTheCharacterAndHeldAgain",
     {},
     {key_by_scan_code(0x1D, false, Transition::down), typed('c'), typed_up('c'),
      key_by_scan_code(0x1D, false, Transition::up)},
     {key(KEY_LEFTCTRL, 1), kSyn, key(KEY_LEFTCTRL, 0), kSyn, key(KEY_C, 1), kSyn, key(KEY_C, 0), kSyn,
      key(KEY_LEFTCTRL, 1), kSyn, key(KEY_LEFTCTRL, 0), kSyn}},
    {"AShiftThePhoneHoldsIsStillHeldAfterAShiftedCharacter",
     {},
     {key_by_scan_code(0x2A, false, Transition::down), typed('a'), typed('A')},
     {key(KEY_LEFTSHIFT, 1), kSyn,
      key(KEY_LEFTSHIFT, 0), kSyn, key(KEY_A, 1), kSyn, key(KEY_A, 0), kSyn, key(KEY_LEFTSHIFT, 1), kSyn,
      key(KEY_LEFTSHIFT, 0), kSyn, key(KEY_LEFTSHIFT, 1), kSyn, key(KEY_A, 1), kSyn, key(KEY_A, 0), kSyn,
      key(KEY_LEFTSHIFT, 0), kSyn, key(KEY_LEFTSHIFT, 1), kSyn}},
    {"SeveralHeldModifiersAndCapsLockTogether",
     {kCapsOn},
     {key_by_scan_code(0x1D, false, Transition::down), key_by_scan_code(0x38, true, Transition::down), typed('x'),
      key_by_scan_code(0x1D, false, Transition::up), typed('x')},
     {key(KEY_LEFTCTRL, 1), kSyn, key(KEY_RIGHTALT, 1), kSyn,
      key(KEY_LEFTCTRL, 0), key(KEY_RIGHTALT, 0), kSyn, key(KEY_LEFTSHIFT, 1), kSyn, key(KEY_X, 1), kSyn,
      key(KEY_X, 0), kSyn, key(KEY_LEFTSHIFT, 0), kSyn, key(KEY_LEFTCTRL, 1), key(KEY_RIGHTALT, 1), kSyn,
      key(KEY_LEFTCTRL, 0), kSyn,
      key(KEY_RIGHTALT, 0), kSyn, key(KEY_LEFTSHIFT, 1), kSyn, key(KEY_X, 1), kSyn, key(KEY_X, 0), kSyn,
      key(KEY_LEFTSHIFT, 0), kSyn, key(KEY_RIGHTALT, 1), kSyn}},
};

class UinputTypedText : public ::testing::TestWithParam<LayoutTextCase> {};

TEST_P(UinputTypedText, TypesTheCharacterSent) {
    const auto& c = GetParam();
    // Built by hand instead of through UinputFixture, because these cases need the sink that types
    // text through the keys of a layout.
    auto factory = std::make_shared<FakeDeviceFactory>();
    auto device = factory->create(keyboard_mouse_description());
    auto sink = make_uinput_layout_sink(std::move(*device), factory, us_layout_keys());
    // Set before send_inputs, since the sink has to know the lock state when it chooses whether to
    // press Shift.
    factory->devices.at(0)->written_back = c.leds;
    // Up units and modifier keys are in this count too, so each record of a case has to be
    // accepted.
    EXPECT_EQ(sink->send_inputs(c.records), SendResult(c.records.size()));
    EXPECT_EQ(factory->devices.at(0)->events(), c.events);
}

INSTANTIATE_TEST_SUITE_P(Table, UinputTypedText, ::testing::ValuesIn(kLayoutText),
                         [](const auto& info) { return std::string(info.param.name); });

// The desktop tells a keyboard its lock LEDs only when it has them.
TEST(UinputKeyboardMouse, DeviceHasTheLockLeds) {
    const auto leds = keyboard_mouse_description().leds;
    // The typed-text cases above learn about Caps Lock from the LED events written back. Without
    // the declared LED the state would not arrive, and letters would come out in the wrong case
    // while Caps Lock is on.
    for (const auto led : {LED_CAPSL, LED_NUML}) EXPECT_NE(std::ranges::find(leds, led), leds.end()) << led;
}

// ---- typed text through a second sink -----------------------------------------------------

// Writes what reaches it into the keyboard device's log, so that the order between the two
// paths shows.
class TextSinkIntoLog final : public InputSink {
public:
    // `accept` is the largest number of records a call reports as accepted, which lets a test play
    // a partial refusal. `calls` receives the length of each run.
    TextSinkIntoLog(testing::FakeDeviceRecord& log, std::size_t accept, std::vector<std::size_t>& calls)
        : log_(log), accept_(accept), calls_(calls) {}
    // Each record is logged as a write of one event with type 0xFFFF, which no device event here
    // uses, so text stands out from keys. The code is the character unit and the value 1 for down,
    // 0 for up. No kSyn follows. A record that is not a KeyboardInput would make std::get throw,
    // so the sink must pass on text alone.
    SendResult send_inputs(std::span<const InputRecord> records) override {
        for (const auto& r : records)
            log_.writes.push_back({{0xFFFF, std::get<KeyboardInput>(r).scan,
                                     (std::get<KeyboardInput>(r).flags & key_flag::key_up) != 0 ? 0 : 1}});
        calls_.push_back(records.size());
        // The whole run is in the log even when fewer records are reported as accepted; the limit
        // changes the answer, not what was written down.
        return SendResult(std::min(accept_, records.size()));
    }
    // Pads are refused here, as the text tests do not plug one in; a text sink is asked for typed
    // text alone.
    std::expected<void, std::string> plug_in_pad(std::uint64_t) override { return std::unexpected("no"); }
    std::expected<void, std::string> submit_pad(std::uint64_t, const PadReport&) override {
        return std::unexpected("no");
    }
    void unplug_pad(std::uint64_t) override {}
    std::string_view backend() const override { return "text"; }

private:
    testing::FakeDeviceRecord& log_;
    std::size_t accept_;
    // Log and call list are references and have to outlive this sink. The tests declare the call
    // list before the fixture for that reason, so it is destroyed after it.
    std::vector<std::size_t>& calls_;
};

TEST(UinputText, GoesToTheTextSinkInRunsBetweenTheKeysAroundIt) {
    std::vector<std::size_t> text_calls;
    // The limit of 100 is far above the run length, so nothing is refused in this test.
    UinputFixture fx([&](testing::FakeDeviceRecord& log) { return std::make_unique<TextSinkIntoLog>(log, 100, text_calls); });
    const Event text_h_down{0xFFFF, 'h', 1}, text_h_up{0xFFFF, 'h', 0};
    const InputRecord records[] = {key_by_scan_code(0x0F, false, Transition::down), unicode_unit('h', Transition::down),
                                   unicode_unit('h', Transition::up), key_by_scan_code(0x0F, false, Transition::up)};
    EXPECT_EQ(fx.sink->send_inputs(records), (SendResult{4, 0}));
    // The text lies between the press and the release of Tab. Collecting the text and sending it
    // after the keys, or before them, would break this order.
    EXPECT_EQ(fx.keyboard_mouse().events(),
              (std::vector<Event>{key(KEY_TAB, 1), kSyn, text_h_down, text_h_up, key(KEY_TAB, 0), kSyn}));
    // Both units of 'h' come in one call of two records, not in two calls of one.
    EXPECT_EQ(text_calls, (std::vector<std::size_t>{2}));
    // The name is the uinput sink's own for having a text sink beside it; it is not put together
    // from the "text" that the inner sink reports.
    EXPECT_EQ(fx.sink->backend(), "uinput+xtest");
}

// Text typed on the other path meets the modifiers held on this device as well.
TEST(UinputText, TheHeldModifiersAreLetGoAroundATextRun) {
    std::vector<std::size_t> text_calls;
    UinputFixture fx([&](testing::FakeDeviceRecord& log) { return std::make_unique<TextSinkIntoLog>(log, 100, text_calls); });
    const InputRecord records[] = {key_by_scan_code(0x1D, false, Transition::down), unicode_unit('h', Transition::down),
                                   unicode_unit('h', Transition::up)};
    EXPECT_EQ(fx.sink->send_inputs(records), (SendResult{3, 0}));
    // Ctrl goes up before the run and down again after it, once around the whole run. The last
    // frame is the press, since the phone has not released the key yet.
    EXPECT_EQ(fx.keyboard_mouse().events(),
              (std::vector<Event>{key(KEY_LEFTCTRL, 1), kSyn, key(KEY_LEFTCTRL, 0), kSyn, {0xFFFF, 'h', 1},
                                  {0xFFFF, 'h', 0}, key(KEY_LEFTCTRL, 1), kSyn}));
}

TEST(UinputText, ARefusedTextRunEndsTheCall) {
    std::vector<std::size_t> text_calls;
    // The text sink accepts one record of the run of two, which is a partial refusal.
    UinputFixture fx([&](testing::FakeDeviceRecord& log) { return std::make_unique<TextSinkIntoLog>(log, 1, text_calls); });
    const InputRecord records[] = {unicode_unit('h', Transition::down), unicode_unit('h', Transition::up),
                                   key_by_scan_code(0x1E, false, Transition::down)};
    // The accepted part of the run counts. The rest of it, and the key behind it, are not reported
    // as unsupported.
    EXPECT_EQ(fx.sink->send_inputs(records), (SendResult{1, 0}));
    // A key pressed after text that was cut short would arrive out of context, so the A must not
    // be written.
    EXPECT_EQ(std::ranges::count(fx.keyboard_mouse().events(), key(KEY_A, 1)), 0);
}

// ---- virtual Xbox 360 controllers ---------------------------------------------------------

TEST(UinputPad, IsShapedLikeAWiredXbox360Controller) {
    UinputFixture fx;
    ASSERT_TRUE(fx.sink->plug_in_pad(7));
    ASSERT_EQ(fx.factory->devices.size(), 2u);
    const auto& description = fx.factory->devices[1]->description;
    // Games and input libraries choose their button mapping by bus, vendor and product, so a
    // changed number here can lose the mapping even if the buttons stay the same.
    EXPECT_EQ(description.vendor, 0x045E);
    EXPECT_EQ(description.product, 0x028E);
    EXPECT_EQ(description.bustype, BUS_USB);
    for (const auto k : {BTN_A, BTN_B, BTN_X, BTN_Y, BTN_TL, BTN_TR, BTN_SELECT, BTN_START, BTN_MODE, BTN_THUMBL,
                         BTN_THUMBR})
        EXPECT_NE(std::ranges::find(description.keys, k), description.keys.end()) << k;
    // An axis that is not declared gives code 0xFFFF and default values in place of a dereferenced
    // end iterator, so the range checks below can report it.
    auto axis = [&](std::uint16_t code) {
        const auto it = std::ranges::find(description.absolute_axes, code, &uinput::AbsAxis::code);
        return it == description.absolute_axes.end() ? uinput::AbsAxis{.code = 0xFFFF} : *it;
    };
    // Sticks use the full signed 16-bit range, so report values pass through without scaling.
    for (const auto stick : {ABS_X, ABS_Y, ABS_RX, ABS_RY}) {
        EXPECT_EQ(axis(stick).minimum, -32768) << stick;
        EXPECT_EQ(axis(stick).maximum, 32767) << stick;
    }
    for (const auto trigger : {ABS_Z, ABS_RZ}) {
        EXPECT_EQ(axis(trigger).minimum, 0) << trigger;
        EXPECT_EQ(axis(trigger).maximum, 255) << trigger;
    }
    // The four direction buttons of the pad become two axes with three positions: -1, 0 and 1.
    for (const auto hat : {ABS_HAT0X, ABS_HAT0Y}) {
        EXPECT_EQ(axis(hat).minimum, -1) << hat;
        EXPECT_EQ(axis(hat).maximum, 1) << hat;
    }
    // A neutral stick reads as ~0 on the turned-over y axes from the start.
    EXPECT_EQ(axis(ABS_Y).initial, -1);
    // The y axes are turned over with ~y, which equals -1 - y: 0 becomes -1, 32767 becomes -32768
    // and -32768 becomes 32767. Plain negation would give 32768 for the last one, beyond the
    // range. Starting at 0 would make the first neutral report look like a change.
    EXPECT_EQ(axis(ABS_RY).initial, -1);
    EXPECT_EQ(axis(ABS_X).initial, 0);
}

struct PadCase {
    const char* name;
    PadReport report;  // submitted to a new pad
    // Without the closing kSyn, which the test adds when the list is not empty.
    std::vector<Event> events;
};

void PrintTo(const PadCase& c, std::ostream* os) { *os << c.name; }

// The order of the events is fixed and does not follow the flags: buttons first, then sticks and
// triggers, then the hat, so y|a|start gives A, Y, Start. Opposite directions add up to 0, which
// is neutral and so writes nothing. A right stick y of 1000 is written as -1001, by the same
// turning over as for the left stick.
const PadCase kPadCases[] = {
    {"NeutralChangesNothing", {}, {}},
    {"A", {.buttons = xusb::a}, {key(BTN_A, 1)}},
    {"B", {.buttons = xusb::b}, {key(BTN_B, 1)}},
    {"X", {.buttons = xusb::x}, {key(BTN_X, 1)}},
    {"Y", {.buttons = xusb::y}, {key(BTN_Y, 1)}},
    {"LeftShoulder", {.buttons = xusb::left_shoulder}, {key(BTN_TL, 1)}},
    {"RightShoulder", {.buttons = xusb::right_shoulder}, {key(BTN_TR, 1)}},
    {"Back", {.buttons = xusb::back}, {key(BTN_SELECT, 1)}},
    {"Start", {.buttons = xusb::start}, {key(BTN_START, 1)}},
    {"Guide", {.buttons = xusb::guide}, {key(BTN_MODE, 1)}},
    {"LeftThumb", {.buttons = xusb::left_thumb}, {key(BTN_THUMBL, 1)}},
    {"RightThumb", {.buttons = xusb::right_thumb}, {key(BTN_THUMBR, 1)}},
    {"ButtonsInAFixedOrder", {.buttons = xusb::y | xusb::a | xusb::start}, {key(BTN_A, 1), key(BTN_Y, 1), key(BTN_START, 1)}},
    {"DpadUp", {.buttons = xusb::dpad_up}, {abs(ABS_HAT0Y, -1)}},
    {"DpadDown", {.buttons = xusb::dpad_down}, {abs(ABS_HAT0Y, 1)}},
    {"DpadLeft", {.buttons = xusb::dpad_left}, {abs(ABS_HAT0X, -1)}},
    {"DpadRight", {.buttons = xusb::dpad_right}, {abs(ABS_HAT0X, 1)}},
    {"DpadUpRight", {.buttons = xusb::dpad_up | xusb::dpad_right}, {abs(ABS_HAT0X, 1), abs(ABS_HAT0Y, -1)}},
    {"DpadDownLeft", {.buttons = xusb::dpad_down | xusb::dpad_left}, {abs(ABS_HAT0X, -1), abs(ABS_HAT0Y, 1)}},
    {"DpadUpAndDownCancel", {.buttons = xusb::dpad_up | xusb::dpad_down}, {}},
    {"LeftStickRight", {.thumb_lx = 32767}, {abs(ABS_X, 32767)}},
    {"LeftStickFullLeft", {.thumb_lx = -32768}, {abs(ABS_X, -32768)}},
    // The controller's y grows upwards, evdev's downwards.
    {"LeftStickUp", {.thumb_ly = 32767}, {abs(ABS_Y, -32768)}},
    {"LeftStickFullDown", {.thumb_ly = -32768}, {abs(ABS_Y, 32767)}},
    {"RightStick", {.thumb_rx = -1000, .thumb_ry = 1000}, {abs(ABS_RX, -1000), abs(ABS_RY, -1001)}},
    {"Triggers", {.left_trigger = 255, .right_trigger = 31}, {abs(ABS_Z, 255), abs(ABS_RZ, 31)}},
    {"ButtonsThenAxesThenHat",
     {.buttons = xusb::b | xusb::dpad_left, .left_trigger = 1, .thumb_lx = 5},
     {key(BTN_B, 1), abs(ABS_X, 5), abs(ABS_Z, 1), abs(ABS_HAT0X, -1)}},
};

class UinputPadReports : public ::testing::TestWithParam<PadCase> {};

TEST_P(UinputPadReports, FromNeutralWriteOnlyWhatChanged) {
    const auto& c = GetParam();
    UinputFixture fx;
    ASSERT_TRUE(fx.sink->plug_in_pad(1));
    ASSERT_TRUE(fx.sink->submit_pad(1, c.report));
    auto expected = c.events;
    // A report that changes nothing must not write even an empty frame.
    if (!expected.empty()) expected.push_back(kSyn);
    EXPECT_EQ(fx.factory->devices[1]->events(), expected);
    // Pad events stay on the pad's own device and do not leak into the keyboard's.
    EXPECT_TRUE(fx.keyboard_mouse().events().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, UinputPadReports, ::testing::ValuesIn(kPadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UinputPad, ReturnToNeutralReleasesWhatWasHeldAndARepeatWritesNothing) {
    UinputFixture fx;
    ASSERT_TRUE(fx.sink->plug_in_pad(1));
    const PadReport held{.buttons = xusb::a | xusb::dpad_up, .right_trigger = 200, .thumb_ly = 100};
    ASSERT_TRUE(fx.sink->submit_pad(1, held));
    ASSERT_TRUE(fx.sink->submit_pad(1, held));
    ASSERT_TRUE(fx.sink->submit_pad(1, PadReport{}));
    const auto& writes = fx.factory->devices[1]->writes;
    // Three reports but two writes: the repeated one gives no frame. Fatal, because writes[1] is
    // read next.
    ASSERT_EQ(writes.size(), 2u);
    // Only what was held comes back. The stick had gone to -101 for a y of 100 and returns to -1,
    // its neutral value; the untouched axes are absent.
    EXPECT_EQ(writes[1], (std::vector<Event>{key(BTN_A, 0), abs(ABS_Y, -1), abs(ABS_RZ, 0), abs(ABS_HAT0Y, 0), kSyn}));
}

TEST(UinputPad, EachOwnerHasItsOwnDeviceFromPlugInToUnplug) {
    UinputFixture fx;
    ASSERT_TRUE(fx.sink->plug_in_pad(1));
    ASSERT_TRUE(fx.sink->plug_in_pad(2));
    ASSERT_TRUE(fx.sink->plug_in_pad(1));  // keeps the pad it has
    // The keyboard and two pads. The second plug-in for owner 1 succeeded without creating a
    // device.
    ASSERT_EQ(fx.factory->devices.size(), 3u);
    // References to the records, not to places in the vector, so they stay usable when a later
    // plug-in adds a device.
    auto& one = *fx.factory->devices[1];
    auto& two = *fx.factory->devices[2];

    ASSERT_TRUE(fx.sink->submit_pad(2, {.buttons = xusb::x}));
    EXPECT_TRUE(one.writes.empty());
    EXPECT_EQ(two.events(), (std::vector<Event>{key(BTN_X, 1), kSyn}));

    fx.sink->unplug_pad(1);
    EXPECT_TRUE(one.destroyed);
    EXPECT_FALSE(two.destroyed);
    // After the unplug the owner is unknown again: the report is refused with an error and does
    // not bring the pad back.
    EXPECT_EQ(fx.sink->submit_pad(1, {.buttons = xusb::a}), std::unexpected(std::string("no pad")));
    fx.sink->unplug_pad(1);  // nothing left to unplug

    // A pad plugged in again is a new device that starts neutral.
    ASSERT_TRUE(fx.sink->plug_in_pad(1));
    // The new pad gets index 3, as the record of the destroyed one stays in the list.
    ASSERT_EQ(fx.factory->devices.size(), 4u);
    ASSERT_TRUE(fx.sink->submit_pad(1, {.buttons = xusb::a}));
    EXPECT_EQ(fx.factory->devices[3]->events(), (std::vector<Event>{key(BTN_A, 1), kSyn}));
}

TEST(UinputPad, AFailedPlugInLeavesNoPadAndALaterOneMayWork) {
    UinputFixture fx;
    fx.factory->fail_create = "cannot open /dev/uinput: Permission denied (os error 13)";
    // The text from the factory reaches the caller unchanged.
    EXPECT_EQ(fx.sink->plug_in_pad(1), std::unexpected(*fx.factory->fail_create));
    // No half-made pad may remain after the failure, or this report would seem to be delivered.
    EXPECT_FALSE(fx.sink->submit_pad(1, {.buttons = xusb::a}));
    fx.factory->fail_create.reset();
    EXPECT_TRUE(fx.sink->plug_in_pad(1));
    EXPECT_TRUE(fx.sink->submit_pad(1, {.buttons = xusb::a}));
}

TEST(UinputPad, AFailedSubmitIsReportedAndTheStateIsSentAgainNextTime) {
    UinputFixture fx;
    ASSERT_TRUE(fx.sink->plug_in_pad(1));
    auto& pad = *fx.factory->devices[1];
    // The first write to the pad fails, and the next one works again.
    pad.fail_write = 0;
    const auto failed = fx.sink->submit_pad(1, {.buttons = xusb::a});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("os error 19"), std::string::npos);
    // The same report goes through once more. Had the sink stored the state before the write
    // succeeded, it would find nothing changed here, and the press of A would be lost.
    ASSERT_TRUE(fx.sink->submit_pad(1, {.buttons = xusb::a}));
    EXPECT_EQ(pad.events(), (std::vector<Event>{key(BTN_A, 1), kSyn}));
}

// The report that plugs a pad in is written once games can open the pad's node, waited for
// at most half a second; a pad whose node does not come in time still takes its reports.
TEST(UinputPad, ItsFirstReportWaitsForThePadsNodeAtMostHalfASecond) {
    using Wait = testing::FakeDeviceRecord::Wait;
    for (const bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "node came" : "node late");
        UinputFixture fx;
        // Has to be set before the plug-in, because the wait takes place there and not in
        // submit_pad.
        fx.factory->readable_nodes = readable;
        ASSERT_TRUE(fx.sink->plug_in_pad(1));
        auto& pad = *fx.factory->devices[1];
        // One wait with a limit of 500 ms, in both runs. It is already recorded here, before the
        // first report is submitted.
        EXPECT_EQ(pad.waits, (std::vector<Wait>{{std::chrono::milliseconds(500), 0}}));
        ASSERT_TRUE(fx.sink->submit_pad(1, {.buttons = xusb::a}));
        ASSERT_TRUE(fx.sink->plug_in_pad(1));
        EXPECT_EQ(pad.waits.size(), 1u) << "a pad that is there is not waited for again";
        // The same frame in both runs: a node that is late delays the report but does not lose it.
        EXPECT_EQ(pad.events(), (std::vector<Event>{key(BTN_A, 1), kSyn}));
    }
}

TEST(UinputPad, EveryPadGoesWithTheSink) {
    UinputFixture fx;
    ASSERT_TRUE(fx.sink->plug_in_pad(1));
    ASSERT_TRUE(fx.sink->plug_in_pad(2));
    fx.sink.reset();
    // The loop covers the keyboard device too, so destroying the sink has to destroy that one as
    // well as both pads.
    for (const auto& device : fx.factory->devices) EXPECT_TRUE(device->destroyed);
}

}  // namespace
}  // namespace mirevo::platform
