/*
 * Checks how input reports become events and how motion payloads are cut into samples. The first
 * byte of a report selects its kind: 1 keyboard, 2 mouse, 3 consumer, 4 gamepad. Decoding compares
 * each report with what the ReportState last held and emits only the differences, so the sequence
 * tests feed one state step by step and the order of steps matters. The gamepad mappings are also
 * tested on their own, without a state. Motion payloads carry no state and are numbered from the
 * sequence passed with them.
 */
#include "core/input/report_decoding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/input/event_printing.hpp"

namespace mirevo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Events = std::vector<InputEvent>;

// Given to each ReportState and expected back in every pad event.
constexpr std::uint64_t owner = 42;

InputEvent key(std::uint8_t usage, bool pressed) { return {InputEvent::Key{usage, pressed}}; }
InputEvent down(std::uint8_t usage) { return key(usage, true); }
InputEvent up(std::uint8_t usage) { return key(usage, false); }
InputEvent button(MouseButton which, bool pressed) { return {InputEvent::MouseButton{which, pressed}}; }
InputEvent move(std::int32_t dx, std::int32_t dy) { return {InputEvent::MouseMove{dx, dy}}; }
// Vertical comes first, as in the mouse report, where byte 4 is the vertical wheel and byte 5 the
// horizontal one.
InputEvent wheel(std::int32_t vertical, std::int32_t horizontal) { return {InputEvent::Wheel{vertical, horizontal}}; }
InputEvent consumer(bool pressed, std::uint16_t usage) { return {InputEvent::Consumer{pressed, usage}}; }
InputEvent pad(PadState state) { return {InputEvent::Pad{state, owner}}; }

constexpr std::uint8_t a = 0x04, b = 0x05, c = 0x06, d = 0x07;
// Modifier bit n stands for usage 0xE0 + n: left_shift is bit 1, mask 0x02, and right_alt is bit
// 6, mask 0x40.
constexpr std::uint8_t left_ctrl = 0xE0, left_shift = 0xE1, right_alt = 0xE6, right_gui = 0xE7;

// Builds the nine bytes of a keyboard report: kind, modifiers, reserved and six key slots. Unused
// slots become 0, which means no key, and keys beyond the sixth are cut off. keyboard(0x02, {a})
// gives {1, 2, 0, 4, 0, 0, 0, 0, 0}.
Bytes keyboard(std::uint8_t modifiers, std::vector<std::uint8_t> keys, std::uint8_t reserved = 0) {
    Bytes report = {1, modifiers, reserved};
    keys.resize(6, 0);
    report.insert(report.end(), keys.begin(), keys.end());
    return report;
}

// Gamepad report: sticks centred, triggers released and hat centred unless given.
struct PadBytes {
    // The tests set these with designated initialisers, which must name the fields in this order.
    std::uint8_t lx = 128, ly = 128, rx = 128, ry = 128, lt = 0, rt = 0, hat = 8, low = 0, high = 0;
    // Ten bytes in the order the decoder reads them, with the kind in front.
    Bytes report() const { return {4, lx, ly, rx, ry, lt, rt, hat, low, high}; }
};

// --- Keyboard, mouse and consumer reports as sequences: each step's report and the
// events that it must give, in order, against the state the earlier steps left.

struct Step {
    Bytes report;
    Events expected;
};
struct SequenceCase {
    std::string name;
    std::vector<Step> steps;
};

class ReportSequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(ReportSequence, EmitsChangesInOrder) {
    // One state serves all steps, so a step that goes wrong can make later ones fail too; the
    // first failing step is the one to look at.
    ReportState state(owner);
    const auto& steps = GetParam().steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Compares number and order of the events, and an empty list demands that nothing is
        // emitted.
        EXPECT_THAT(decode_report(state, steps[i].report), testing::ElementsAreArray(steps[i].expected))
            << "step " << i;
    }
}

// The order within one report is keys up, modifiers up, modifiers down, keys down, each group
// ascending by usage, so a key goes down and up while its modifiers are held. From 0x41 to 0x82,
// bits 0 and 6 are released and bits 1 and 7 pressed. In the error case all six slots hold 1,
// which lies below 0x04 and counts as no key: a and b go up, while the modifier byte still holds
// the shift.
INSTANTIATE_TEST_SUITE_P(
    Keyboard, ReportSequence,
    testing::Values(
        SequenceCase{"ModifierGoesDownBeforeItsKeyAndUpAfterIt",
                     {{keyboard(0x02, {a}), {down(left_shift), down(a)}},
                      {keyboard(0x00, {}), {up(a), up(left_shift)}}}},
        SequenceCase{"ShiftAToCtrlBReleasesKeyThenModifierThenPressesModifierThenKey",
                     {{keyboard(0x02, {a}), {down(left_shift), down(a)}},
                      {keyboard(0x01, {b}), {up(a), up(left_shift), down(left_ctrl), down(b)}}}},
        SequenceCase{"EachGroupInAscendingUsageWhateverTheSlotOrder",
                     {{keyboard(0x41, {b, a}), {down(left_ctrl), down(right_alt), down(a), down(b)}},
                      {keyboard(0x82, {d, c}),
                       {up(a), up(b), up(left_ctrl), up(right_alt), down(left_shift), down(right_gui), down(c),
                        down(d)}}}},
        SequenceCase{"UsageInTwoSlotsPressesAndReleasesOnce",
                     {{keyboard(0, {a, a}), {down(a)}}, {keyboard(0, {}), {up(a)}}}},
        SequenceCase{"KeysStillHeldMakeNoEvents",
                     {{keyboard(0x02, {a, b}), {down(left_shift), down(a), down(b)}},
                      {keyboard(0x02, {b, a}), {}},
                      {keyboard(0x02, {b}), {up(a)}}}},
        SequenceCase{"ErrorUsagesReleaseEveryOrdinaryKeyButKeepModifiers",
                     {{keyboard(0x02, {a, b}), {down(left_shift), down(a), down(b)}},
                      {keyboard(0x02, {1, 1, 1, 1, 1, 1}), {up(a), up(b)}}}},
        SequenceCase{"OnlyUsages04To65CountAsKeys",
                     {{keyboard(0, {0x00, 0x03, 0x04, 0x65, 0x66, 0xFF}), {down(0x04), down(0x65)}}}},
        SequenceCase{"ModifierWrittenAsKeyUsageIsIgnored",
                     {{keyboard(0, {left_ctrl, right_gui}), {}}, {keyboard(0x01, {left_shift}), {down(left_ctrl)}}}},
        SequenceCase{"EveryModifierBitInBitOrder",
                     {{keyboard(0xFF, {}),
                       {down(0xE0), down(0xE1), down(0xE2), down(0xE3), down(0xE4), down(0xE5), down(0xE6),
                        down(0xE7)}}}},
        SequenceCase{"ReservedByteIsIgnored",
                     {{keyboard(0, {a}, 0xFF), {down(a)}}, {keyboard(0, {a}, 0x00), {}}}}),
    [](const auto& info) { return info.param.name; });

// Buttons come from the bits that changed. From 0x05 to 0x06 bits 0 and 1 differ, so Left goes up
// and Right goes down, while Middle, bit 2, stays held without an event. Movement and wheel bytes
// are signed, so 0xFD is -3 and 0xFF is -1, and each makes an event only when one of its two
// values is not zero.
INSTANTIATE_TEST_SUITE_P(
    Mouse, ReportSequence,
    testing::Values(
        SequenceCase{"MoveWidensSigned", {{{2, 0, 5, 0xFD, 0, 0}, {move(5, -3)}}, {{2, 0, 0x80, 0x7F, 0, 0}, {move(-128, 127)}}}},
        SequenceCase{"MoveThenButtonsThenWheel",
                     {{{2, 0x02, 1, 0, 0xFF, 2}, {move(1, 0), button(MouseButton::Right, true), wheel(-1, 2)}}}},
        SequenceCase{"OnlyChangedButtonsInBitOrder",
                     {{{2, 0x01, 0, 0, 0, 0}, {button(MouseButton::Left, true)}},
                      {{2, 0x05, 0, 0, 0, 0}, {button(MouseButton::Middle, true)}},
                      {{2, 0x06, 0, 0, 0, 0},
                       {button(MouseButton::Left, false), button(MouseButton::Right, true)}},
                      {{2, 0x00, 0, 0, 0, 0},
                       {button(MouseButton::Right, false), button(MouseButton::Middle, false)}}}},
        SequenceCase{"ButtonBits3To7NeverMakeEvents",
                     {{{2, 0xF8, 0, 0, 0, 0}, {}}, {{2, 0xF9, 0, 0, 0, 0}, {button(MouseButton::Left, true)}},
                      {{2, 0x01, 0, 0, 0, 0}, {}}}},
        SequenceCase{"NothingChangedNothingEmitted", {{{2, 0, 0, 0, 0, 0}, {}}}},
        SequenceCase{"HorizontalWheelAlone", {{{2, 0, 0, 0, 0, 0x03}, {wheel(0, 3)}}}}),
    [](const auto& info) { return info.param.name; });

// The usage is two bytes, low byte first: 0x23, 0x02 is 0x0223. Zero means that nothing is held. A
// change from one usage to another releases the old one before it presses the new one.
INSTANTIATE_TEST_SUITE_P(
    Consumer, ReportSequence,
    testing::Values(
        SequenceCase{"OneUsageHeldAtATime",
                     {{{3, 0xE9, 0x00}, {consumer(true, 0x00E9)}},
                      {{3, 0xE9, 0x00}, {}},
                      {{3, 0xEA, 0x00}, {consumer(false, 0x00E9), consumer(true, 0x00EA)}},
                      {{3, 0x00, 0x00}, {consumer(false, 0x00EA)}}}},
        SequenceCase{"UsageIsLittleEndian",
                     {{{3, 0x23, 0x02}, {consumer(true, 0x0223)}}, {{3, 0x00, 0x00}, {consumer(false, 0x0223)}}}},
        SequenceCase{"ReleaseWithNothingHeldIsNothing", {{{3, 0x00, 0x00}, {}}}}),
    [](const auto& info) { return info.param.name; });

// --- Gamepad.

struct AxisCase {
    std::uint8_t byte;
    std::int16_t axis;
    // The negated axis, except that -32768 becomes 32767, because 32768 does not fit in 16 bits.
    std::int16_t turned_over;  // what a y axis gets
};

class GamepadAxis : public testing::TestWithParam<AxisCase> {};

TEST_P(GamepadAxis, MapsByteToAxis) {
    const auto& [byte, axis, turned_over] = GetParam();
    EXPECT_EQ(gamepad_axis(byte), axis);

    // The same byte goes to all four axes, which shows that only the two y axes are turned over.
    PadBytes bytes{.lx = byte, .ly = byte, .rx = byte, .ry = byte};
    const Bytes report = bytes.report();
    // read_pad_state takes the nine bytes after the kind. The report needs a name of its own,
    // since the span only points at its bytes.
    const PadState state = read_pad_state(std::span(report).subspan<1, 9>());
    EXPECT_EQ(state.left_x, axis);
    EXPECT_EQ(state.right_x, axis);
    EXPECT_EQ(state.left_y, turned_over);
    EXPECT_EQ(state.right_y, turned_over);
}

// The two halves scale differently so that both ends are reached. Below 128 the step is 256: byte
// 1 gives -127 * 256 = -32512. Above it the values fit (byte - 128) * 32767 / 127 with the
// fraction cut: byte 200 gives 72 * 32767 / 127 = 18576, and byte 255 gives exactly 32767.
INSTANTIATE_TEST_SUITE_P(Bytes, GamepadAxis,
                         testing::Values(AxisCase{0, -32768, 32767}, AxisCase{1, -32512, 32512},
                                         AxisCase{64, -16384, 16384}, AxisCase{127, -256, 256},
                                         AxisCase{128, 0, 0}, AxisCase{129, 258, -258},
                                         AxisCase{200, 18576, -18576}, AxisCase{254, 32508, -32508},
                                         AxisCase{255, 32767, -32767}));

struct PadButtonsCase {
    std::string name;
    std::uint8_t hat, low, high;
    std::uint16_t buttons;
};

class GamepadButtons : public testing::TestWithParam<PadButtonsCase> {};

// The sticks and triggers stay at rest, so only the three bytes of the case can set bits.
TEST_P(GamepadButtons, MapsHatAndButtonBytesToXusbBits) {
    const auto& param = GetParam();
    const Bytes report = PadBytes{.hat = param.hat, .low = param.low, .high = param.high}.report();
    EXPECT_EQ(read_pad_state(std::span(report).subspan<1, 9>()).buttons, param.buttons);
}

// The hat counts clockwise in eighths from up, and a diagonal sets the bits of both its
// neighbours: 1 gives 0x0001 | 0x0008 = 0x0009. The cases from 8 upward press nothing.
INSTANTIATE_TEST_SUITE_P(
    Hat, GamepadButtons,
    testing::Values(PadButtonsCase{"Up", 0, 0, 0, 0x0001}, PadButtonsCase{"UpRight", 1, 0, 0, 0x0009},
                    PadButtonsCase{"Right", 2, 0, 0, 0x0008}, PadButtonsCase{"DownRight", 3, 0, 0, 0x000A},
                    PadButtonsCase{"Down", 4, 0, 0, 0x0002}, PadButtonsCase{"DownLeft", 5, 0, 0, 0x0006},
                    PadButtonsCase{"Left", 6, 0, 0, 0x0004}, PadButtonsCase{"UpLeft", 7, 0, 0, 0x0005},
                    PadButtonsCase{"Centred8", 8, 0, 0, 0}, PadButtonsCase{"Centred15", 15, 0, 0, 0},
                    PadButtonsCase{"Centred255", 255, 0, 0, 0}),
    [](const auto& info) { return info.param.name; });

// The hat stays at 8 in the single-bit cases, so each shows one button bit alone. In the last case
// the parts add up: hat 1 gives 0x0009, the low byte 0xF300 and the high byte 0x04F0, together
// 0xF7F9. The ignored bits leave no mark on the result.
INSTANTIATE_TEST_SUITE_P(
    Buttons, GamepadButtons,
    testing::Values(PadButtonsCase{"LowBit0A", 8, 0x01, 0, 0x1000}, PadButtonsCase{"LowBit1B", 8, 0x02, 0, 0x2000},
                    PadButtonsCase{"LowBit2Ignored", 8, 0x04, 0, 0}, PadButtonsCase{"LowBit3X", 8, 0x08, 0, 0x4000},
                    PadButtonsCase{"LowBit4Y", 8, 0x10, 0, 0x8000}, PadButtonsCase{"LowBit5Ignored", 8, 0x20, 0, 0},
                    PadButtonsCase{"LowBit6LeftShoulder", 8, 0x40, 0, 0x0100},
                    PadButtonsCase{"LowBit7RightShoulder", 8, 0x80, 0, 0x0200},
                    PadButtonsCase{"HighBits017Ignored", 8, 0, 0x83, 0},
                    PadButtonsCase{"HighBit2Back", 8, 0, 0x04, 0x0020},
                    PadButtonsCase{"HighBit3Start", 8, 0, 0x08, 0x0010},
                    PadButtonsCase{"HighBit4Guide", 8, 0, 0x10, 0x0400},
                    PadButtonsCase{"HighBit5LeftThumb", 8, 0, 0x20, 0x0040},
                    PadButtonsCase{"HighBit6RightThumb", 8, 0, 0x40, 0x0080},
                    PadButtonsCase{"EverythingAtOnce", 1, 0xFF, 0xFF, 0xF7F9}),
    [](const auto& info) { return info.param.name; });

TEST(GamepadReport, TriggersPassThroughUnchanged) {
    // A new state counts as neutral, so the triggers alone are a change and make exactly one
    // event.
    ReportState state(owner);
    const auto events = decode_report(state, PadBytes{.lt = 1, .rt = 255}.report());
    ASSERT_EQ(events.size(), 1u);
    const auto& event = std::get<InputEvent::Pad>(events[0].value);
    EXPECT_EQ(event.state.left_trigger, 1);
    EXPECT_EQ(event.state.right_trigger, 255);
    EXPECT_EQ(event.owner, owner);
}

// Everything but the buttons keeps its default, which is the pad at rest.
PadState with_buttons(std::uint16_t buttons) {
    PadState state;
    state.buttons = buttons;
    return state;
}

// A pad at rest makes no event until it has first been used, since it equals the state's starting
// value. After a button press the return to rest is a change like any other and must be sent, or
// the button would stay down. One step off centre is enough: byte 129 already gives 258.
INSTANTIATE_TEST_SUITE_P(
    Gamepad, ReportSequence,
    testing::Values(
        SequenceCase{"NeutralBeforeFirstUseMakesNoPadThenEveryChangeIncludingRest",
                     {{PadBytes{}.report(), {}},
                      {PadBytes{}.report(), {}},
                      {PadBytes{.low = 0x01}.report(), {pad(with_buttons(0x1000))}},
                      {PadBytes{.low = 0x01}.report(), {}},
                      {PadBytes{}.report(), {pad(PadState{})}},
                      {PadBytes{}.report(), {}}}},
        SequenceCase{"SmallestStickMoveCountsAsUse",
                     {{PadBytes{.rx = 129}.report(), {pad(PadState{.right_x = 258})}}}},
        SequenceCase{"ExtremeSticks",
                     {{PadBytes{.lx = 0, .ly = 0}.report(), {pad(PadState{.left_x = -32768, .left_y = 32767})}},
                      {PadBytes{.lx = 255, .ly = 255}.report(),
                       {pad(PadState{.left_x = 32767, .left_y = -32767})}}}}),
    [](const auto& info) { return info.param.name; });

// --- Reports that are not decoded must leave the state exactly as it was.

struct MalformedCase {
    std::string name;
    Bytes report;
};

class MalformedReport : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedReport, YieldsNothingAndKeepsState) {
    ReportState state(owner);
    // Something held of every kind, so that any decoding would show as a release.
    ASSERT_FALSE(decode_report(state, keyboard(0x02, {a})).empty());
    // These asserts prove that each report was decoded; if one were not, the checks below could
    // pass with nothing held.
    ASSERT_FALSE(decode_report(state, Bytes{2, 0x01, 0, 0, 0, 0}).empty());
    ASSERT_FALSE(decode_report(state, Bytes{3, 0xE9, 0}).empty());
    ASSERT_FALSE(decode_report(state, PadBytes{.low = 0x01}.report()).empty());

    EXPECT_THAT(decode_report(state, GetParam().report), testing::IsEmpty());
    EXPECT_EQ(state.owner, owner);
    // Modifiers sit in the same set as ordinary keys, under their own usages.
    EXPECT_EQ(state.pressed_keys, (std::set<std::uint8_t>{a, left_shift}));
    EXPECT_EQ(state.last_mouse_buttons, 0x01);
    EXPECT_EQ(state.last_consumer, 0x00E9);
    EXPECT_EQ(state.last_pad, with_buttons(0x1000));
}

// Every kind has one exact length: 9 bytes for the keyboard, 6 for the mouse, 3 for consumer and
// 10 for the gamepad. The table tries one byte less and one more of each. Kinds 0, 5 and 255 come
// with a length that a known kind would accept, so only the kind can rule them out. The bodies are
// zero or at rest, so a decoded one would release what the test holds.
INSTANTIATE_TEST_SUITE_P(
    Reports, MalformedReport,
    testing::Values(MalformedCase{"Empty", {}}, MalformedCase{"KindByteOnly", {1}},
                    MalformedCase{"Keyboard8Bytes", {1, 0, 0, 0, 0, 0, 0, 0}},
                    MalformedCase{"Keyboard10Bytes", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                    MalformedCase{"Mouse5Bytes", {2, 0, 0, 0, 0}}, MalformedCase{"Mouse7Bytes", {2, 0, 0, 0, 0, 0, 0}},
                    MalformedCase{"Consumer2Bytes", {3, 0}}, MalformedCase{"Consumer4Bytes", {3, 0, 0, 0}},
                    MalformedCase{"Gamepad9Bytes", {4, 128, 128, 128, 128, 0, 0, 8, 0}},
                    MalformedCase{"Gamepad11Bytes", {4, 128, 128, 128, 128, 0, 0, 8, 0, 0, 0}},
                    MalformedCase{"Kind0", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
                    MalformedCase{"Kind5KeyboardLength", {5, 0, 0, 0, 0, 0, 0, 0, 0}},
                    MalformedCase{"Kind255GamepadLength", {255, 128, 128, 128, 128, 0, 0, 8, 0, 0}}),
    [](const auto& info) { return info.param.name; });

// --- What the pump uses at a session's end: zero bodies release everything held.

TEST(SessionEndReleases, ZeroBodiesReleaseKeysThenModifiersAndEveryButton) {
    // 0x22 sets bits 1 and 5, usages 0xE1 and 0xE5, and 0x07 holds all three mouse buttons.
    ReportState state(owner);
    (void)decode_report(state, keyboard(0x22, {b, a}));
    (void)decode_report(state, Bytes{2, 0x07, 0, 0, 0, 0});

    // Bodies without the kind byte, as the two decoders called here directly expect them: eight
    // bytes for the keyboard, five for the mouse.
    constexpr std::array<std::uint8_t, 8> no_keys{};
    constexpr std::array<std::uint8_t, 5> no_mouse{};
    EXPECT_THAT(decode_keyboard_report(state, no_keys),
                testing::ElementsAre(up(a), up(b), up(left_shift), up(0xE5)));
    EXPECT_THAT(decode_mouse_report(state, no_mouse),
                testing::ElementsAre(button(MouseButton::Left, false), button(MouseButton::Right, false),
                                     button(MouseButton::Middle, false)));
    // The releases must also reach the state, or the next report would be compared with keys no
    // longer held.
    EXPECT_TRUE(state.pressed_keys.empty());
    EXPECT_EQ(state.last_mouse_buttons, 0);
}

// --- Motion datagram payloads.

struct MotionCase {
    std::string name;
    // The number of the newest report in the payload, which is its first; each later one is one
    // older.
    std::uint64_t sequence;
    Bytes payload;
    std::vector<MotionSample> expected;
};

// A payload of n reports whose report i is five bytes of value 10 * (i + 1).
Bytes motion_payload(std::uint8_t n) {
    // The count comes first, then five bytes per report. For n = 2 that is 2, five times 10 and
    // five times 20, 11 bytes in all.
    Bytes payload = {n};
    for (std::uint8_t i = 0; i < n; ++i) payload.insert(payload.end(), 5, static_cast<std::uint8_t>(10 * (i + 1)));
    return payload;
}
// report_index is the place in the payload, so it falls as the sequence rises: with sequence 3,
// index 0 belongs to 3 and index 2 to 1.
MotionSample sample(std::uint64_t sequence, std::size_t report_index) {
    const auto value = static_cast<std::uint8_t>(10 * (report_index + 1));
    return {sequence, {value, value, value, value, value}};
}

class MotionSamples : public testing::TestWithParam<MotionCase> {};

TEST_P(MotionSamples, CutsOldestFirst) {
    const auto& param = GetParam();
    EXPECT_EQ(collect_motion_samples(param.sequence, param.payload), param.expected);
}

// Report i gets sequence - i, and the result runs from the oldest to the newest. With sequence 3
// and five reports, i = 0, 1 and 2 give 3, 2 and 1; the other two would be 0 and below, which an
// unsigned number cannot hold, and are left out. The length must be exactly 1 + 5 * count. In
// CountNine it is, 1 + 5 * 9 = 46, so the count itself is what is refused, while eight still
// passes.
INSTANTIATE_TEST_SUITE_P(
    Payloads, MotionSamples,
    testing::Values(
        MotionCase{"SamplesAtOrBelowZeroLeftOut", 3, motion_payload(5), {sample(1, 2), sample(2, 1), sample(3, 0)}},
        MotionCase{"OneSample", 9, motion_payload(1), {sample(9, 0)}},
        MotionCase{"SequenceZeroGivesNothing", 0, motion_payload(3), {}},
        MotionCase{"EightSamples",
                   100,
                   motion_payload(8),
                   {sample(93, 7), sample(94, 6), sample(95, 5), sample(96, 4), sample(97, 3), sample(98, 2),
                    sample(99, 1), sample(100, 0)}},
        MotionCase{"HighestSequence",
                   UINT64_MAX,
                   motion_payload(2),
                   {sample(UINT64_MAX - 1, 1), sample(UINT64_MAX, 0)}},
        MotionCase{"EmptyPayload", 5, {}, {}}, MotionCase{"CountZero", 5, {0}, {}},
        MotionCase{"CountNine", 50, Bytes(46, 9), {}},
        MotionCase{"ShortByOne", 5, [] { auto p = motion_payload(2); p.pop_back(); return p; }(), {}},
        MotionCase{"LongByOne", 5, [] { auto p = motion_payload(2); p.push_back(0); return p; }(), {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mirevo
