#pragma once
// Decoded input: what the report decoders make of a phone's raw reports and what the
// injector turns into desktop input. Plain values; they travel only on the pump's thread.
#include <cstdint>
#include <string>
#include <variant>

#include "platform/input_sink.hpp"

namespace mirevo {

// XUSB button bits, as an Xbox 360 controller report carries them: the sink's own.
namespace pad_button = platform::xusb;

// A gamepad in the terms of an Xbox 360 controller report. Stick axes span -32768..32767
// with y growing upwards; triggers 0 (released) to 255 (fully pulled).
struct PadState {
    std::uint16_t buttons = 0;  // pad_button bits
    std::int16_t left_x = 0;
    std::int16_t left_y = 0;
    std::int16_t right_x = 0;
    std::int16_t right_y = 0;
    std::uint8_t left_trigger = 0;
    std::uint8_t right_trigger = 0;

    // No button, both triggers released, all four axes at exactly 0.
    [[nodiscard]] bool is_neutral() const noexcept {
        return buttons == 0 && left_trigger == 0 && right_trigger == 0 && left_x == 0 && left_y == 0 &&
               right_x == 0 && right_y == 0;
    }
    bool operator==(const PadState&) const = default;
};

enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2 };

// The index of each alternative in InputEvent::value.
enum class InputEventKind : std::uint8_t {
    Key = 0,
    MouseButton = 1,
    MouseMove = 2,
    Wheel = 3,
    Consumer = 4,
    Text = 5,
    Pad = 6,
    PadGone = 7,
};

struct InputEvent {
    // A HID keyboard usage (keyboard page) going down or up; modifiers are 0xE0..0xE7.
    struct Key {
        std::uint8_t usage = 0;
        bool pressed = false;
        bool operator==(const Key&) const = default;
    };
    struct MouseButton {
        ::mirevo::MouseButton button = ::mirevo::MouseButton::Left;
        bool pressed = false;
        bool operator==(const MouseButton&) const = default;
    };
    // A relative move in mouse counts; the desktop applies its own acceleration.
    struct MouseMove {
        std::int32_t dx = 0;
        std::int32_t dy = 0;
        bool operator==(const MouseMove&) const = default;
    };
    // Wheel notches (one notch is 120 units to the injector), positive away from the user
    // and to the right.
    struct Wheel {
        std::int32_t vertical = 0;
        std::int32_t horizontal = 0;
        bool operator==(const Wheel&) const = default;
    };
    // A HID consumer-page usage (media keys) going down or up.
    struct Consumer {
        bool pressed = false;
        std::uint16_t usage = 0;
        bool operator==(const Consumer&) const = default;
    };
    // Text to type, UTF-8.
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    // The new state of the virtual gamepad that belongs to session `owner`.
    struct Pad {
        PadState state;
        std::uint64_t owner = 0;
        bool operator==(const Pad&) const = default;
    };
    // Session `owner` has ended: its virtual gamepad, if any, goes away.
    struct PadGone {
        std::uint64_t owner = 0;
        bool operator==(const PadGone&) const = default;
    };

    // Alternatives in InputEventKind order.
    std::variant<Key, MouseButton, MouseMove, Wheel, Consumer, Text, Pad, PadGone> value;

    [[nodiscard]] InputEventKind kind() const noexcept { return static_cast<InputEventKind>(value.index()); }
    bool operator==(const InputEvent&) const = default;
};

}  // namespace mirevo
