/*
 * Formats one event as a short text such as Key{0x4 down} or PadGone{7}, which GoogleTest puts
 * into a failed assertion in place of a dump of raw bytes. GoogleTest finds PrintTo by
 * argument-dependent lookup, so the function has to stand in the namespace of the event type. It
 * must also be visible wherever a test prints events. Numbers shown in hex switch the stream back
 * to decimal at once, because std::hex would otherwise stay in force for whatever is printed next.
 */
#pragma once
// Readable InputEvent values in test failure messages.
#include <ostream>
#include <variant>

#include "core/input/input_event.hpp"

namespace mirevo {

inline void PrintTo(const InputEvent& event, std::ostream* out) {
    std::visit(
        [out](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            // Byte-sized members go through int, since a stream would print them as characters.
            // The last branch takes whatever the tests above it did not match.
            if constexpr (std::is_same_v<T, InputEvent::Key>) {
                *out << "Key{0x" << std::hex << int(e.usage) << std::dec << (e.pressed ? " down}" : " up}");
            } else if constexpr (std::is_same_v<T, InputEvent::MouseButton>) {
                *out << "MouseButton{" << int(e.button) << (e.pressed ? " down}" : " up}");
            } else if constexpr (std::is_same_v<T, InputEvent::MouseMove>) {
                *out << "MouseMove{" << e.dx << ", " << e.dy << "}";
            } else if constexpr (std::is_same_v<T, InputEvent::Wheel>) {
                *out << "Wheel{" << e.vertical << ", " << e.horizontal << "}";
            } else if constexpr (std::is_same_v<T, InputEvent::Consumer>) {
                *out << "Consumer{0x" << std::hex << e.usage << std::dec << (e.pressed ? " down}" : " up}");
            } else if constexpr (std::is_same_v<T, InputEvent::Text>) {
                *out << "Text{\"" << e.text << "\"}";
            } else if constexpr (std::is_same_v<T, InputEvent::Pad>) {
                *out << "Pad{buttons 0x" << std::hex << e.state.buttons << std::dec << " lx " << e.state.left_x
                     << " ly " << e.state.left_y << " rx " << e.state.right_x << " ry " << e.state.right_y
                     << " lt " << int(e.state.left_trigger) << " rt " << int(e.state.right_trigger) << " owner "
                     << e.owner << "}";
            } else {
                *out << "PadGone{" << e.owner << "}";
            }
        },
        event.value);
}

}  // namespace mirevo
