// Set-1 scan codes and the virtual keys of media keys to evdev keys: every key that the
// injector's scan-code table can send, and the codes that must not become keys.
#include "platform/linux/evdev_keymap.hpp"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/input_sink.hpp"

namespace mirevo::platform {
namespace {

// Checks two lookups, from scan code plus extended mark and from virtual key to evdev key, against
// tables of expected results, then checks the list of mapped keys against both lookups. Each table
// row becomes one test of its own, and a row may expect no key at all. The last test uses neither
// table: it asks the lookups themselves about a range of codes, so a key added to a lookup but not
// to the list fails there even if no row names it.
struct ScanCase {
    const char* name;
    // Wider than a byte, so that a row can hold 0x11E. Cut down to its low byte, that code would
    // be 0x1E, the A key; the row expects no key instead.
    std::uint16_t scan;
    bool extended;
    // Empty when the code must give no key. An empty result equals only another empty one, so such
    // a row fails on whatever key the lookup returns.
    std::optional<std::uint16_t> key;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ScanCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

// Short values for the table's third column. The mark alone can decide the key: 0x1C with N is
// Enter, with E it is the keypad's Enter.
constexpr bool E = true;
constexpr bool N = false;

// In the order of the HID usages that the injector turns into these scan codes.
const ScanCase kScanCases[] = {
    {"A", 0x1E, N, KEY_A}, {"B", 0x30, N, KEY_B}, {"C", 0x2E, N, KEY_C}, {"D", 0x20, N, KEY_D},
    {"E", 0x12, N, KEY_E}, {"F", 0x21, N, KEY_F}, {"G", 0x22, N, KEY_G}, {"H", 0x23, N, KEY_H},
    {"I", 0x17, N, KEY_I}, {"J", 0x24, N, KEY_J}, {"K", 0x25, N, KEY_K}, {"L", 0x26, N, KEY_L},
    {"M", 0x32, N, KEY_M}, {"N", 0x31, N, KEY_N}, {"O", 0x18, N, KEY_O}, {"P", 0x19, N, KEY_P},
    {"Q", 0x10, N, KEY_Q}, {"R", 0x13, N, KEY_R}, {"S", 0x1F, N, KEY_S}, {"T", 0x14, N, KEY_T},
    {"U", 0x16, N, KEY_U}, {"V", 0x2F, N, KEY_V}, {"W", 0x11, N, KEY_W}, {"X", 0x2D, N, KEY_X},
    {"Y", 0x15, N, KEY_Y}, {"Z", 0x2C, N, KEY_Z},
    {"Digit1", 0x02, N, KEY_1}, {"Digit2", 0x03, N, KEY_2}, {"Digit3", 0x04, N, KEY_3},
    {"Digit4", 0x05, N, KEY_4}, {"Digit5", 0x06, N, KEY_5}, {"Digit6", 0x07, N, KEY_6},
    {"Digit7", 0x08, N, KEY_7}, {"Digit8", 0x09, N, KEY_8}, {"Digit9", 0x0A, N, KEY_9},
    {"Digit0", 0x0B, N, KEY_0},
    {"Enter", 0x1C, N, KEY_ENTER}, {"Escape", 0x01, N, KEY_ESC}, {"Backspace", 0x0E, N, KEY_BACKSPACE},
    {"Tab", 0x0F, N, KEY_TAB}, {"Space", 0x39, N, KEY_SPACE},
    {"Minus", 0x0C, N, KEY_MINUS}, {"Equals", 0x0D, N, KEY_EQUAL}, {"LeftBracket", 0x1A, N, KEY_LEFTBRACE},
    {"RightBracket", 0x1B, N, KEY_RIGHTBRACE}, {"BackslashAndNonUsHash", 0x2B, N, KEY_BACKSLASH},
    {"Semicolon", 0x27, N, KEY_SEMICOLON}, {"Apostrophe", 0x28, N, KEY_APOSTROPHE}, {"Grave", 0x29, N, KEY_GRAVE},
    {"Comma", 0x33, N, KEY_COMMA}, {"Period", 0x34, N, KEY_DOT}, {"Slash", 0x35, N, KEY_SLASH},
    {"CapsLock", 0x3A, N, KEY_CAPSLOCK},
    {"F1", 0x3B, N, KEY_F1}, {"F2", 0x3C, N, KEY_F2}, {"F3", 0x3D, N, KEY_F3}, {"F4", 0x3E, N, KEY_F4},
    {"F5", 0x3F, N, KEY_F5}, {"F6", 0x40, N, KEY_F6}, {"F7", 0x41, N, KEY_F7}, {"F8", 0x42, N, KEY_F8},
    {"F9", 0x43, N, KEY_F9}, {"F10", 0x44, N, KEY_F10}, {"F11", 0x57, N, KEY_F11}, {"F12", 0x58, N, KEY_F12},
    {"PrintScreen", 0x37, E, KEY_SYSRQ}, {"ScrollLock", 0x46, N, KEY_SCROLLLOCK},
    {"Insert", 0x52, E, KEY_INSERT}, {"Home", 0x47, E, KEY_HOME}, {"PageUp", 0x49, E, KEY_PAGEUP},
    {"Delete", 0x53, E, KEY_DELETE}, {"End", 0x4F, E, KEY_END}, {"PageDown", 0x51, E, KEY_PAGEDOWN},
    {"Right", 0x4D, E, KEY_RIGHT}, {"Left", 0x4B, E, KEY_LEFT}, {"Down", 0x50, E, KEY_DOWN}, {"Up", 0x48, E, KEY_UP},
    {"NumLock", 0x45, E, KEY_NUMLOCK}, {"KeypadSlash", 0x35, E, KEY_KPSLASH},
    {"KeypadAsterisk", 0x37, N, KEY_KPASTERISK}, {"KeypadMinus", 0x4A, N, KEY_KPMINUS},
    {"KeypadPlus", 0x4E, N, KEY_KPPLUS}, {"KeypadEnter", 0x1C, E, KEY_KPENTER},
    {"Keypad1", 0x4F, N, KEY_KP1}, {"Keypad2", 0x50, N, KEY_KP2}, {"Keypad3", 0x51, N, KEY_KP3},
    {"Keypad4", 0x4B, N, KEY_KP4}, {"Keypad5", 0x4C, N, KEY_KP5}, {"Keypad6", 0x4D, N, KEY_KP6},
    {"Keypad7", 0x47, N, KEY_KP7}, {"Keypad8", 0x48, N, KEY_KP8}, {"Keypad9", 0x49, N, KEY_KP9},
    {"Keypad0", 0x52, N, KEY_KP0}, {"KeypadPeriod", 0x53, N, KEY_KPDOT},
    {"NonUsBackslash", 0x56, N, KEY_102ND}, {"Application", 0x5D, E, KEY_COMPOSE},
    {"LeftCtrl", 0x1D, N, KEY_LEFTCTRL}, {"LeftShift", 0x2A, N, KEY_LEFTSHIFT}, {"LeftAlt", 0x38, N, KEY_LEFTALT},
    {"LeftGui", 0x5B, E, KEY_LEFTMETA}, {"RightCtrl", 0x1D, E, KEY_RIGHTCTRL}, {"RightShift", 0x36, N, KEY_RIGHTSHIFT},
    {"RightAlt", 0x38, E, KEY_RIGHTALT}, {"RightGui", 0x5C, E, KEY_RIGHTMETA},
    // Media keys that arrive as E0 scan codes rather than by virtual key.
    {"ScanNextTrack", 0x19, E, KEY_NEXTSONG}, {"ScanVolumeUp", 0x30, E, KEY_VOLUMEUP},
    // Codes that name no key: the extended mark is part of the code.
    {"NoCode", 0x00, N, std::nullopt}, {"Unused54", 0x54, N, std::nullopt}, {"Unused59", 0x59, N, std::nullopt},
    {"ExtendedA", 0x1E, E, std::nullopt}, {"ExtendedFakeShift", 0x2A, E, std::nullopt},
    {"ExtendedEscape", 0x01, E, std::nullopt}, {"BeyondOneByte", 0x11E, N, std::nullopt},
};

class ScanCodeToEvdev : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanCodeToEvdev, GivesTheKeyOfThePcKeyboard) {
    const auto& c = GetParam();
    EXPECT_EQ(evdev_key_for_scan_code(c.scan, c.extended), c.key);
}

// The row's name becomes the last part of the test's name, so it must be unique within this table
// and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, ScanCodeToEvdev, ::testing::ValuesIn(kScanCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct VirtualKeyCase {
    const char* name;
    std::uint16_t vk;
    // Empty for a virtual key that must give nothing here.
    std::optional<std::uint16_t> key;
};

void PrintTo(const VirtualKeyCase& c, std::ostream* os) { *os << c.name; }

// Volume up and next track are also in the scan-code table, as extended codes, and both ways must
// give the same key. Letter A and NumLock are the reverse: keys by scan code (0x1E, and extended
// 0x45), nothing by virtual key.
const VirtualKeyCase kVirtualKeyCases[] = {
    {"Pause", virtual_key::pause, KEY_PAUSE},
    {"NextTrack", virtual_key::media_next_track, KEY_NEXTSONG},
    {"PreviousTrack", virtual_key::media_prev_track, KEY_PREVIOUSSONG},
    {"Stop", virtual_key::media_stop, KEY_STOPCD},
    {"PlayPause", virtual_key::media_play_pause, KEY_PLAYPAUSE},
    {"Mute", virtual_key::volume_mute, KEY_MUTE},
    {"VolumeUp", virtual_key::volume_up, KEY_VOLUMEUP},
    {"VolumeDown", virtual_key::volume_down, KEY_VOLUMEDOWN},
    {"BrowserHome", virtual_key::browser_home, KEY_HOMEPAGE},
    {"BrowserBack", virtual_key::browser_back, KEY_BACK},
    // Keys that the injector sends by scan code have no virtual-key path here.
    {"LetterA", 0x41, std::nullopt},
    {"NumLock", 0x90, std::nullopt},
    {"Zero", 0x00, std::nullopt},
};

class VirtualKeyToEvdev : public ::testing::TestWithParam<VirtualKeyCase> {};

TEST_P(VirtualKeyToEvdev, GivesTheMatchingKey) {
    EXPECT_EQ(evdev_key_for_virtual_key(GetParam().vk), GetParam().key);
}

// Names need to be unique only within this suite, so NumLock may stand in both tables.
INSTANTIATE_TEST_SUITE_P(Table, VirtualKeyToEvdev, ::testing::ValuesIn(kVirtualKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A uinput device drops events of keys it did not declare, so the declared list must hold
// every key that a record can map to.
TEST(MappedEvdevKeys, HoldEveryKeyThatAScanCodeOrVirtualKeyGives) {
    // Kept in one variable because the searches below compare iterators, which must come from the
    // same object.
    const auto keys = mapped_evdev_keys();
    auto declared = [&](std::uint16_t key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
    // Runs past 0xFF up to 0x1FF, so a lookup that wrongly took larger codes would have its keys
    // checked too. The same number serves as scan code, with and without the mark, and as virtual
    // key.
    for (std::uint16_t code = 0; code < 0x200; ++code) {
        for (const bool extended : {false, true}) {
            // Codes without a key are skipped. The check goes one way only: a listed key that no
            // code gives does not fail.
            if (const auto key = evdev_key_for_scan_code(code, extended)) {
                // The code is printed in decimal: 0x1E shows as 30.
                EXPECT_TRUE(declared(*key)) << "scan " << code << " extended " << extended;
            }
        }
        if (const auto key = evdev_key_for_virtual_key(code)) {
            EXPECT_TRUE(declared(*key)) << "vk " << code;
        }
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Compares neighbours only, so it finds every duplicate just when the list is sorted: 30, 48,
    // 30 would pass here and fail the check above, while 30, 30, 48 passes that one and fails
    // here.
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << "a key is listed twice";
}

}  // namespace
}  // namespace mirevo::platform
