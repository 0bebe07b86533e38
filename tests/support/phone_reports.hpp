#pragma once
// The phone's raw input reports, byte for byte as it sends them in frame kind 17:
// the kind byte first, multi-byte fields little-endian.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tests/support/phone_crypto.hpp"

namespace mirevo::test {

// Modifier bits of a keyboard report: bit i is usage 0xE0 + i.
enum Modifier : std::uint8_t {
    kLeftCtrl = 0x01,
    kLeftShift = 0x02,
    kLeftAlt = 0x04,
    kLeftGui = 0x08,
    kRightCtrl = 0x10,
    kRightShift = 0x20,
    kRightAlt = 0x40,
    kRightGui = 0x80,
};

// Kind 1, 9 bytes: modifiers, a reserved byte, six key usages (0 where no key is held).
// Usages past the sixth are dropped, as a boot keyboard would.
[[nodiscard]] inline std::vector<std::uint8_t> keyboard_report(std::uint8_t modifiers,
                                                               std::initializer_list<std::uint8_t> usages = {}) {
    std::vector<std::uint8_t> report{1, modifiers, 0, 0, 0, 0, 0, 0, 0};
    std::size_t slot = 3;
    for (auto usage : usages) {
        if (slot == report.size()) break;
        report[slot++] = usage;
    }
    return report;
}

// Kind 2, 6 bytes: buttons (bit 0 left, 1 right, 2 middle), dx, dy, wheel, horizontal wheel.
[[nodiscard]] inline std::vector<std::uint8_t> mouse_report(std::uint8_t buttons, std::int8_t dx, std::int8_t dy,
                                                            std::int8_t wheel = 0, std::int8_t hwheel = 0) {
    return {2, buttons, static_cast<std::uint8_t>(dx), static_cast<std::uint8_t>(dy),
            static_cast<std::uint8_t>(wheel), static_cast<std::uint8_t>(hwheel)};
}

// Kind 3, 3 bytes: the consumer-page usage now held, 0 for none.
[[nodiscard]] inline std::vector<std::uint8_t> consumer_report(std::uint16_t usage) {
    return {3, static_cast<std::uint8_t>(usage & 0xFF), static_cast<std::uint8_t>(usage >> 8)};
}

// Kind 4, 10 bytes. Axes are unsigned with the centre at 128; hat 0 is up, going clockwise
// to 7, anything else centred.
struct GamepadReport {
    std::uint8_t left_x = 128, left_y = 128, right_x = 128, right_y = 128;
    std::uint8_t left_trigger = 0, right_trigger = 0;
    std::uint8_t hat = 8;
    std::uint8_t buttons_low = 0, buttons_high = 0;
};

[[nodiscard]] inline std::vector<std::uint8_t> gamepad_report(const GamepadReport& pad) {
    return {4, pad.left_x, pad.left_y, pad.right_x, pad.right_y, pad.left_trigger, pad.right_trigger,
            pad.hat, pad.buttons_low, pad.buttons_high};
}

// A motion sample's report: a mouse report without its kind byte.
[[nodiscard]] inline MotionReport motion_report(std::int8_t dx, std::int8_t dy, std::uint8_t buttons = 0,
                                                std::int8_t wheel = 0, std::int8_t hwheel = 0) {
    return {buttons, static_cast<std::uint8_t>(dx), static_cast<std::uint8_t>(dy),
            static_cast<std::uint8_t>(wheel), static_cast<std::uint8_t>(hwheel)};
}

}  // namespace mirevo::test
