// Events to input records: the scan-code table, the keys sent by virtual key, media keys,
// mouse buttons, wheel steps, typed characters as UTF-16 units, the Xbox 360 report and the
// program name of an image path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/input/injector.hpp"
#include "tests/core/input/record_printing.hpp"

namespace mirevo {
namespace {

using platform::InputRecord;
using platform::KeyboardInput;
using platform::MouseInput;
using Records = std::vector<InputRecord>;
namespace kf = platform::key_flag;
namespace mf = platform::mouse_flag;

// Written out as a number here, so that a changed value in the injector's records fails the marker
// test below.
constexpr std::uint64_t marker = 0x4D564C4B;  // "MVLK"

// The members not named keep the defaults of KeyboardInput, so a comparison with this record also
// checks that the injector leaves them alone.
InputRecord scan(std::uint16_t code, std::uint32_t flags) { return KeyboardInput{.scan = code, .flags = flags}; }
// A typed unit travels in the scan member with the unicode flag in place of the scan-code flag, so
// 0x1E here would mean a character and not the A key.
InputRecord unit(std::uint16_t value, bool up) {
    return KeyboardInput{.scan = value, .flags = kf::unicode | (up ? kf::key_up : 0u)};
}

// --- The scan-code table, one row per run of usages.

struct ScanRun {
    const char* keys;
    std::uint8_t first_usage;
    // Entry i belongs to usage first_usage + i, so a run may not skip a usage.
    std::vector<std::uint16_t> codes;
    // Holds for the whole run; a new run has to start wherever this mark changes, as between the
    // keypad slash (0x54) and the keypad star (0x55).
    bool extended;
};
// GoogleTest shows this label for the parameter when a row fails.
void PrintTo(const ScanRun& run, std::ostream* out) { *out << run.keys; }

class ScanCodeTable : public testing::TestWithParam<ScanRun> {};

TEST_P(ScanCodeTable, PressAndReleaseGoBySetOneScanCode) {
    const auto& run = GetParam();
    for (std::size_t i = 0; i < run.codes.size(); ++i) {
        // In the row "A to Z" the last index is 25, so the usage is 0x04 + 25 = 0x1D (Z) and its
        // code is 0x2C.
        const auto usage = static_cast<std::uint8_t>(run.first_usage + i);
        const std::uint32_t flags = kf::scan_code | (run.extended ? kf::extended_key : 0u);
        // The lookup is checked apart from the record, so a failure tells whether the table or the
        // building of the record went wrong.
        EXPECT_EQ(scan_code_for_usage(usage), (ScanCode{run.codes[i], run.extended})) << "usage " << int(usage);
        EXPECT_EQ(key_record(usage, true), scan(run.codes[i], flags)) << "usage " << int(usage);
        EXPECT_EQ(key_record(usage, false), scan(run.codes[i], flags | kf::key_up)) << "usage " << int(usage);
    }
}

// Together the rows cover usages 0x04 to 0x65 except Pause (0x48), which has its own test, and
// 0xE0 to 0xE7. Several keys share a code and differ by the extended mark alone: 0x1C is Enter
// without it and keypad Enter with it, 0x37 is keypad star or Print Screen. In the punctuation row
// 0x2B stands twice on purpose, for usages 0x31 and 0x32.
INSTANTIATE_TEST_SUITE_P(
    Keyboard, ScanCodeTable,
    testing::Values(
        ScanRun{"A to Z", 0x04, {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                 0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C}, false},
        ScanRun{"1 to 9 and 0", 0x1E, {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B}, false},
        ScanRun{"Enter Escape Backspace Tab Space", 0x28, {0x1C, 0x01, 0x0E, 0x0F, 0x39}, false},
        ScanRun{"punctuation", 0x2D, {0x0C, 0x0D, 0x1A, 0x1B, 0x2B, 0x2B, 0x27, 0x28, 0x29, 0x33, 0x34, 0x35}, false},
        ScanRun{"Caps Lock", 0x39, {0x3A}, false},
        ScanRun{"F1 to F12", 0x3A, {0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x57, 0x58}, false},
        ScanRun{"Print Screen", 0x46, {0x37}, true},
        ScanRun{"Scroll Lock", 0x47, {0x46}, false},
        ScanRun{"Insert to Up", 0x49, {0x52, 0x47, 0x49, 0x53, 0x4F, 0x51, 0x4D, 0x4B, 0x50, 0x48}, true},
        ScanRun{"Num Lock and keypad slash", 0x53, {0x45, 0x35}, true},
        ScanRun{"keypad star minus plus", 0x55, {0x37, 0x4A, 0x4E}, false},
        ScanRun{"keypad Enter", 0x58, {0x1C}, true},
        ScanRun{"keypad digits and dot", 0x59, {0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49, 0x52, 0x53},
                false},
        ScanRun{"Non-US backslash", 0x64, {0x56}, false},
        ScanRun{"Application", 0x65, {0x5D}, true},
        ScanRun{"left Ctrl Shift Alt", 0xE0, {0x1D, 0x2A, 0x38}, false},
        ScanRun{"left GUI", 0xE3, {0x5B}, true},
        ScanRun{"right Ctrl", 0xE4, {0x1D}, true},
        ScanRun{"right Shift", 0xE5, {0x36}, false},
        ScanRun{"right Alt and GUI", 0xE6, {0x38, 0x5C}, true}));

TEST(KeyRecord, PauseGoesByVirtualKeyWithoutTheScanCodeFlag) {
    // Scan code 0x45 is also the one Num Lock uses in the table, so the virtual key is what tells
    // Pause apart.
    EXPECT_EQ(key_record(0x48, true), InputRecord(KeyboardInput{.virtual_key = 0x13, .scan = 0x45, .flags = 0}));
    EXPECT_EQ(key_record(0x48, false),
              InputRecord(KeyboardInput{.virtual_key = 0x13, .scan = 0x45, .flags = kf::key_up}));
    // Pause is absent from the table, so a caller that goes by the scan-code lookup alone would
    // not find it, while key_record does.
    EXPECT_EQ(scan_code_for_usage(0x48), std::nullopt);
}

TEST(KeyRecord, UsagesOutsideTheTableGiveNothing) {
    // The values sit at the edges of the table: 0x03 and 0x66 lie just outside 0x04 to 0x65, and
    // 0xDF and 0xE8 just outside the modifiers at 0xE0 to 0xE7.
    for (const int usage : {0x00, 0x01, 0x02, 0x03, 0x66, 0x67, 0x80, 0xDF, 0xE8, 0xFF})
        EXPECT_EQ(key_record(static_cast<std::uint8_t>(usage), true), std::nullopt) << "usage " << usage;
}

TEST(KeyRecord, EveryRecordCarriesTheMarkerAndNoTime) {
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (int usage = 0; usage < 256; ++usage) {
        const auto record = key_record(static_cast<std::uint8_t>(usage), true);
        if (!record) continue;
        // std::get throws if a key ever gave another kind of record, which fails the test as well.
        // Pause passes through here too, although it is built without a table entry.
        const auto& key = std::get<KeyboardInput>(*record);
        EXPECT_EQ(key.extra_info, marker);
        EXPECT_EQ(key.time, 0u);
    }
}

// --- Media keys: by virtual key with the extended mark.

struct MediaCase {
    std::uint16_t usage;
    // Empty for a usage that has no media key; the test then expects no record at all.
    std::optional<std::uint16_t> virtual_key;
};
void PrintTo(const MediaCase& c, std::ostream* out) { *out << "usage 0x" << std::hex << c.usage; }

class MediaKeys : public testing::TestWithParam<MediaCase> {};

TEST_P(MediaKeys, GoByVirtualKeyWithTheExtendedMark) {
    const auto& c = GetParam();
    // The mapping is checked before the record, and for unsupported usages too, so that both
    // functions must agree on which usages exist.
    EXPECT_EQ(media_virtual_key(c.usage), c.virtual_key);
    if (!c.virtual_key) {
        EXPECT_EQ(consumer_record(true, c.usage), std::nullopt);
        return;
    }
    // The scan code stays 0 and the scan-code flag is absent, so the virtual key alone names the
    // key.
    EXPECT_EQ(consumer_record(true, c.usage),
              InputRecord(KeyboardInput{.virtual_key = *c.virtual_key, .scan = 0, .flags = kf::extended_key}));
    EXPECT_EQ(consumer_record(false, c.usage),
              InputRecord(KeyboardInput{
                  .virtual_key = *c.virtual_key, .scan = 0, .flags = kf::extended_key | kf::key_up}));
}

// The last three rows are usages without a key: 0x0183, zero, and 0x00B8, which directly follows
// the supported 0x00B7.
INSTANTIATE_TEST_SUITE_P(Consumer, MediaKeys,
                         testing::Values(MediaCase{0x00B5, 0xB0}, MediaCase{0x00B6, 0xB1}, MediaCase{0x00B7, 0xB2},
                                         MediaCase{0x00CD, 0xB3}, MediaCase{0x00E2, 0xAD}, MediaCase{0x00E9, 0xAF},
                                         MediaCase{0x00EA, 0xAE}, MediaCase{0x0223, 0xAC}, MediaCase{0x0224, 0xA6},
                                         MediaCase{0x0183, std::nullopt}, MediaCase{0x0000, std::nullopt},
                                         MediaCase{0x00B8, std::nullopt}));

// --- Mouse.

TEST(MouseRecords, ButtonsHaveTheirDownAndUpFlags) {
    const struct {
        MouseButton button;
        std::uint32_t down, up;
    } cases[] = {{MouseButton::Left, mf::left_down, mf::left_up},
                 {MouseButton::Right, mf::right_down, mf::right_up},
                 {MouseButton::Middle, mf::middle_down, mf::middle_up}};
    for (const auto& c : cases) {
        // A button record carries its flag and nothing else: movement and mouse_data must stay at
        // their defaults, or a click would also move or scroll.
        EXPECT_EQ(mouse_button_record(c.button, true), InputRecord(MouseInput{.flags = c.down}));
        EXPECT_EQ(mouse_button_record(c.button, false), InputRecord(MouseInput{.flags = c.up}));
    }
}

struct WheelCase {
    std::int32_t vertical, horizontal;
    // Empty when neither axis moved, which ElementsAreArray then takes as "no records".
    Records expected;
};
void PrintTo(const WheelCase& c, std::ostream* out) { *out << c.vertical << ", " << c.horizontal; }

class WheelRecords : public testing::TestWithParam<WheelCase> {};

TEST_P(WheelRecords, OneNotchIs120VerticalFirst) {
    EXPECT_THAT(wheel_records(GetParam().vertical, GetParam().horizontal),
                testing::ElementsAreArray(GetParam().expected));
}

// Each axis is multiplied by 120 and keeps its sign: -1 gives -120 and 2 gives 240. The row with
// -128 gives -15360, which shows that a large count is neither clamped nor split into several
// records. An axis at 0 adds no record.
INSTANTIATE_TEST_SUITE_P(
    Mouse, WheelRecords,
    testing::Values(WheelCase{-1, 2,
                              {MouseInput{.mouse_data = -120, .flags = mf::wheel},
                               MouseInput{.mouse_data = 240, .flags = mf::hwheel}}},
                    WheelCase{3, 0, {MouseInput{.mouse_data = 360, .flags = mf::wheel}}},
                    WheelCase{0, -128, {MouseInput{.mouse_data = -15360, .flags = mf::hwheel}}},
                    WheelCase{0, 0, {}}));

// --- Typed characters.

struct CharacterCase {
    const char* name;
    char32_t character;
    // The press and the release of a unit stand next to each other, and a pair of surrogates is
    // two such press and release pairs.
    Records expected;
};
void PrintTo(const CharacterCase& c, std::ostream* out) { *out << c.name; }

class CharacterRecords : public testing::TestWithParam<CharacterCase> {};

TEST_P(CharacterRecords, AreUnitsOrKeysPressedThenReleased) {
    EXPECT_THAT(character_records(GetParam().character), testing::ElementsAreArray(GetParam().expected));
}

// U+1F600 less 0x10000 is 0xF600; its upper ten bits are 0x3D and its lower ten 0x200, giving
// 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00. Tab and line feed go out as real keys by
// scan code. A carriage return gives nothing, so that a CR LF pair presses Enter once.
INSTANTIATE_TEST_SUITE_P(
    Text, CharacterRecords,
    testing::Values(
        CharacterCase{"ascii", U'h', {unit('h', false), unit('h', true)}},
        CharacterCase{"latin", U'\u00E9', {unit(0x00E9, false), unit(0x00E9, true)}},
        CharacterCase{"euro", U'\u20AC', {unit(0x20AC, false), unit(0x20AC, true)}},
        CharacterCase{"last of the basic plane", U'\uFFFD', {unit(0xFFFD, false), unit(0xFFFD, true)}},
        CharacterCase{"surrogate pair, high first",
                      U'\U0001F600',
                      {unit(0xD83D, false), unit(0xD83D, true), unit(0xDE00, false), unit(0xDE00, true)}},
        CharacterCase{"last scalar value",
                      U'\U0010FFFF',
                      {unit(0xDBFF, false), unit(0xDBFF, true), unit(0xDFFF, false), unit(0xDFFF, true)}},
        CharacterCase{"tab is the Tab key", U'\t', {scan(0x0F, kf::scan_code), scan(0x0F, kf::scan_code | kf::key_up)}},
        CharacterCase{"line feed is Enter", U'\n', {scan(0x1C, kf::scan_code), scan(0x1C, kf::scan_code | kf::key_up)}},
        CharacterCase{"carriage return is nothing", U'\r', {}}));

struct Utf8Case {
    const char* name;
    // Raw bytes, valid UTF-8 or not; the source spells them as escapes so that the file's own
    // encoding plays no part.
    std::string text;
    std::u32string expected;
};
void PrintTo(const Utf8Case& c, std::ostream* out) { *out << c.name; }

class Utf8Characters : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Characters, AreScalarValuesWithReplacements) {
    // The result is copied into a std::u32string, so the test needs no more from the returned type
    // than a pair of iterators.
    const auto got = utf8_characters(GetParam().text);
    EXPECT_EQ(std::u32string(got.begin(), got.end()), GetParam().expected);
}

// The rows fix how many replacements broken input gives. The overlong slash gives two, one for
// each byte, while the encoded surrogate and the value beyond U+10FFFF give a single one for the
// whole sequence. A sequence cut short gives one, and the character after it is kept, as the z
// shows. The literal "a\x80" "b" is split because b is a hex digit and would join the escape.
INSTANTIATE_TEST_SUITE_P(
    Text, Utf8Characters,
    testing::Values(Utf8Case{"mixed widths", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00E9\u20AC\U0001F600"},
                    Utf8Case{"lone continuation", "a\x80" "b", U"a\uFFFDb"},
                    Utf8Case{"overlong slash", "\xC0\xAF", U"\uFFFD\uFFFD"},
                    Utf8Case{"encoded surrogate", "\xED\xA0\x80", U"\uFFFD"},
                    Utf8Case{"beyond the last scalar", "\xF4\x90\x80\x80", U"\uFFFD"},
                    Utf8Case{"cut short at the end", "ab\xE2\x82", U"ab\uFFFD"},
                    Utf8Case{"cut short before ascii", "\xE2\x82z", U"\uFFFDz"},
                    Utf8Case{"empty", "", U""}));

// --- The Xbox 360 report and the program name.

TEST(Xbox360Report, KeepsEveryMemberInTheControllerStateOrder) {
    // The values are chosen so that a mix-up shows: the sticks sit at both ends of their range or
    // differ in each axis, and the triggers are unequal.
    const PadState state{.buttons = pad_button::a | pad_button::dpad_left,
                         .left_x = -32768,
                         .left_y = 32767,
                         .right_x = 258,
                         .right_y = -256,
                         .left_trigger = 7,
                         .right_trigger = 255};
    // 0x1004 is the A bit 0x1000 joined with the D-pad left bit 0x0004.
    EXPECT_EQ(xbox360_report(state), (platform::PadReport{.buttons = 0x1004,
                                                          .left_trigger = 7,
                                                          .right_trigger = 255,
                                                          .thumb_lx = -32768,
                                                          .thumb_ly = 32767,
                                                          .thumb_rx = 258,
                                                          .thumb_ry = -256}));
    // A pad at rest must give the default report, the one the injector tests expect as the neutral
    // report before an unplug.
    EXPECT_EQ(xbox360_report(PadState{}), platform::PadReport{});
}

TEST(ProgramName, IsTheFileNameWithoutAnExeExtensionInEitherPlainCase) {
    // Just the endings .exe and .EXE are cut, so App.Exe keeps its mixed-case one and app.exe.bak
    // is left whole. Both slash directions separate folders, a bare file name works, and a path
    // that ends in a separator gives an empty name.
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Windows\\System32\\Taskmgr.exe", "Taskmgr"},
        {"C:\\Tools\\App.EXE", "App"},
        {"C:\\Tools\\App.Exe", "App.Exe"},
        {"C:\\Tools\\app.exe.bak", "app.exe.bak"},
        {"/usr/bin/gparted", "gparted"},
        {"Setup.exe", "Setup"},
        {"C:\\Tools\\", ""},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(program_name_from_path(path), name) << path;
}

}  // namespace
}  // namespace mirevo
