#pragma once
// Decoding of the phone's raw input reports into InputEvent values. A report tells what
// is held now; the decoders compare it with what the session held before (ReportState)
// and emit what changed, in a fixed order: a key goes up before the modifiers that shaped
// it, and modifiers go down before the key that they shape.
//
// Report layouts (byte 0 is the kind; a report is decoded only at exactly its length;
// multi-byte fields little-endian):
//   1 keyboard, 9 bytes: modifier bits, reserved, six key usages (HID boot keyboard)
//   2 mouse,    6 bytes: buttons (bit 0 left, 1 right, 2 middle), dx, dy, wheel,
//                        horizontal wheel (all four i8)
//   3 consumer, 3 bytes: the consumer usage now held (u16), 0 for none
//   4 gamepad, 10 bytes: left x, left y, right x, right y (0..255, centre 128), left
//                        trigger, right trigger, hat (0 up, clockwise to 7; else centred),
//                        buttons low, buttons high
// Anything else (empty, another kind, another length) yields nothing and changes nothing.
//
// Plain functions for the pump's thread: they never fail, never block, and keep no state
// beyond the ReportState handed to them.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/input/input_event.hpp"
#include "core/input/input_message.hpp"

namespace mirevo {

enum class ReportKind : std::uint8_t { Keyboard = 1, Mouse = 2, Consumer = 3, Gamepad = 4 };

// Total length of each report, kind byte included.
inline constexpr std::size_t keyboard_report_length = 9;
inline constexpr std::size_t mouse_report_length = 6;
inline constexpr std::size_t consumer_report_length = 3;
inline constexpr std::size_t gamepad_report_length = 10;

// What the pump remembers of one session's reports, from its first Report or Motion
// message to its SessionEnded.
struct ReportState {
    explicit ReportState(std::uint64_t owner_session) : owner(owner_session) {}

    std::uint64_t owner;                  // the session number; owner of its gamepad
    std::set<std::uint8_t> pressed_keys;  // keyboard usages held down, modifiers 0xE0..0xE7 included
    std::uint16_t last_consumer = 0;      // consumer usage held down; 0 for none
    std::optional<PadState> last_pad;     // last gamepad state passed on; none before the first
    std::uint8_t last_mouse_buttons = 0;  // bits 0..2: left, right, middle
};

// Any raw report, kind byte first.
[[nodiscard]] std::vector<InputEvent> decode_report(ReportState& state, std::span<const std::uint8_t> report);

// The 8 bytes after a keyboard report's kind byte. Eight zero bytes release everything held.
[[nodiscard]] std::vector<InputEvent> decode_keyboard_report(ReportState& state,
                                                             std::span<const std::uint8_t, 8> body);

// The 5 bytes after a mouse report's kind byte, which are also a MotionSample's report.
// Five zero bytes release every held button.
[[nodiscard]] std::vector<InputEvent> decode_mouse_report(ReportState& state,
                                                          std::span<const std::uint8_t, 5> body);

// A consumer report's usage (0 for none): release of the old usage, then press of the new.
[[nodiscard]] std::vector<InputEvent> decode_consumer_report(ReportState& state, std::uint16_t usage);

// The 9 bytes after a gamepad report's kind byte: at most one Pad event. Before the session
// has passed a state on, neutral states are kept back so that no gamepad appears for a
// phone that never uses it; after that every change is passed on.
[[nodiscard]] std::vector<InputEvent> decode_gamepad_report(ReportState& state,
                                                            std::span<const std::uint8_t, 9> body);

// The state a gamepad report body describes, before the emit rule.
[[nodiscard]] PadState read_pad_state(std::span<const std::uint8_t, 9> body) noexcept;

// One stick byte (0..255, centre 128) as an axis value: 0 -> -32768, 127 -> -256, 128 -> 0,
// 129 -> 258, 255 -> 32767. The y axes are turned over by read_pad_state.
[[nodiscard]] std::int16_t gamepad_axis(std::uint8_t value) noexcept;

// The samples of a decrypted motion datagram whose newest sample is number `sequence`.
// The payload is a count n (1 to 8) and n mouse report bodies of 5 bytes, newest first.
// Result oldest first; samples whose number would be 0 or less are left out. A payload
// that is not exactly 1 + 5n bytes with n in 1..8 gives no samples.
[[nodiscard]] std::vector<MotionSample> collect_motion_samples(std::uint64_t sequence,
                                                               std::span<const std::uint8_t> payload);

}  // namespace mirevo
