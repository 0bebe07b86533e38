/*
 * Gives GoogleTest PrintTo overloads, found through the argument types' namespace, so that failed
 * expectations show fields instead of raw bytes. The record and call printers hand their parts on
 * to the simpler overloads.
 */
#pragma once
// Readable input records and pad calls in test failure messages.
#include <ostream>

#include "platform/fake/fake_input_sink.hpp"
#include "platform/input_sink.hpp"

namespace mirevo::platform {

// std::hex stays set on a stream, so each printer puts std::dec back before it returns.
inline void PrintTo(const KeyboardInput& k, std::ostream* out) {
    *out << std::hex << "Key{vk 0x" << k.virtual_key << " scan 0x" << k.scan << " flags 0x" << k.flags
         << " extra 0x" << k.extra_info << std::dec << "}";
}
inline void PrintTo(const MouseInput& m, std::ostream* out) {
    *out << "Mouse{dx " << m.dx << " dy " << m.dy << " data " << m.mouse_data << " flags 0x" << std::hex
         << m.flags << " extra 0x" << m.extra_info << std::dec << "}";
}
inline void PrintTo(const InputRecord& r, std::ostream* out) {
    // The visitor picks the keyboard or mouse overload by the alternative held, so every
    // alternative needs one declared above.
    std::visit([out](const auto& v) { PrintTo(v, out); }, r);
}
inline void PrintTo(const PadReport& p, std::ostream* out) {
    *out << "PadReport{buttons 0x" << std::hex << p.buttons << std::dec << " lt " << int(p.left_trigger) << " rt "
         << int(p.right_trigger) << " lx " << p.thumb_lx << " ly " << p.thumb_ly << " rx " << p.thumb_rx << " ry "
         << p.thumb_ry << "}";
}
inline void PrintTo(const PadCall& c, std::ostream* out) {
    // Indexed by the enumerator's value, so the order must follow PadOperation's.
    static constexpr const char* names[] = {"plug_in", "submit", "unplug"};
    *out << names[static_cast<int>(c.operation)] << "(" << c.owner << ")";
    if (c.operation == PadOperation::submit) {
        *out << " ";
        PrintTo(c.report, out);
    }
}

inline void PrintTo(const SendCall& c, std::ostream* out) {
    *out << "send[";
    for (const auto& r : c.records) {
        PrintTo(r, out);
        *out << " ";
    }
    *out << "]";
}

}  // namespace mirevo::platform
