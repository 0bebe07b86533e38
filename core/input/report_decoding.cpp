/*
 * Turns raw report bytes into input events by comparing them with the ReportState of their
 * session. decode_report picks the decoder by the first byte and checks the length, so the
 * decoders can take spans of fixed size. Held keys, buttons and pad state are remembered between
 * calls, so reports have to be decoded in the order they arrived; pointer and wheel movement is
 * passed on as it comes. collect_motion_samples only cuts a datagram into mouse bodies and touches
 * no state.
 */
#include "core/input/report_decoding.hpp"

#include <algorithm>
#include <array>

namespace mirevo {

namespace {

constexpr std::uint8_t first_modifier = 0xE0;
// Usages 0x04..0x65 are the keys of a boot keyboard; 0..3 are "no key" and error codes.
constexpr std::uint8_t first_key_usage = 0x04;
// Below 0xE0, so a modifier's usage placed in one of the six key slots is ignored; modifiers count
// only through the bits of the first body byte.
constexpr std::uint8_t last_key_usage = 0x65;

constexpr bool is_modifier(std::uint8_t usage) { return usage >= first_modifier && usage <= 0xE7; }

// Hat positions 0..7, clockwise from up, as d-pad bits.
constexpr std::array<std::uint16_t, 8> hat_dpad = {
    pad_button::dpad_up,
    pad_button::dpad_up | pad_button::dpad_right,
    pad_button::dpad_right,
    pad_button::dpad_down | pad_button::dpad_right,
    pad_button::dpad_down,
    pad_button::dpad_down | pad_button::dpad_left,
    pad_button::dpad_left,
    pad_button::dpad_up | pad_button::dpad_left,
};

struct ButtonBit {
    std::uint8_t bit;
    std::uint16_t button;
};
// Bits 2 and 5 of the low byte and 0, 1 and 7 of the high byte mean nothing here.
constexpr std::array<ButtonBit, 6> low_buttons = {{
    {0, pad_button::a},
    {1, pad_button::b},
    {3, pad_button::x},
    {4, pad_button::y},
    {6, pad_button::left_shoulder},
    {7, pad_button::right_shoulder},
}};
constexpr std::array<ButtonBit, 5> high_buttons = {{
    {2, pad_button::back},
    {3, pad_button::start},
    {4, pad_button::guide},
    {5, pad_button::left_thumb},
    {6, pad_button::right_thumb},
}};

std::uint16_t pick_buttons(std::uint8_t byte, std::span<const ButtonBit> table) {
    std::uint16_t buttons = 0;
    for (const auto& entry : table) {
        if (byte & (1u << entry.bit)) buttons |= entry.button;
    }
    return buttons;
}

// The turned-over y axis: up on the stick is positive. -(-32768) does not fit, so it is
// held at 32767.
std::int16_t inverted_axis(std::uint8_t value) {
    return static_cast<std::int16_t>(std::min(-static_cast<std::int32_t>(gamepad_axis(value)), 32767));
}

void key_event(std::vector<InputEvent>& events, std::uint8_t usage, bool pressed) {
    events.push_back(InputEvent{InputEvent::Key{usage, pressed}});
}

}  // namespace

std::int16_t gamepad_axis(std::uint8_t value) noexcept {
    // The centre has 128 steps below it and 127 above, so each side has its own scale and both
    // ends of the range are reached: 64 gives -64 * 256 = -16384, 192 gives 64 * 32767 / 127 =
    // 16512. The product is formed in 32 bits, as it would not fit in 16.
    const std::int32_t offset = static_cast<std::int32_t>(value) - 128;
    return static_cast<std::int16_t>(offset >= 0 ? offset * 32767 / 127 : offset * 256);
}

PadState read_pad_state(std::span<const std::uint8_t, 9> body) noexcept {
    PadState pad;
    pad.left_x = gamepad_axis(body[0]);
    pad.left_y = inverted_axis(body[1]);
    pad.right_x = gamepad_axis(body[2]);
    pad.right_y = inverted_axis(body[3]);
    pad.left_trigger = body[4];
    pad.right_trigger = body[5];
    const std::uint8_t hat = body[6];
    const std::uint16_t dpad = hat < hat_dpad.size() ? hat_dpad[hat] : 0;
    pad.buttons = static_cast<std::uint16_t>(dpad | pick_buttons(body[7], low_buttons) |
                                             pick_buttons(body[8], high_buttons));
    return pad;
}

std::vector<InputEvent> decode_keyboard_report(ReportState& state, std::span<const std::uint8_t, 8> body) {
    std::set<std::uint8_t> held;
    const std::uint8_t modifiers = body[0];
    for (unsigned bit = 0; bit < 8; ++bit) {
        if (modifiers & (1u << bit)) held.insert(static_cast<std::uint8_t>(first_modifier + bit));
    }
    // body[1] is reserved.
    for (std::size_t slot = 2; slot < 8; ++slot) {
        const std::uint8_t usage = body[slot];
        if (usage >= first_key_usage && usage <= last_key_usage) held.insert(usage);
    }

    // A reference, not a copy, so pressed_keys may be replaced only after the four loops. Going
    // from {0x04, 0xE1} to {0x05} gives 0x04 up, 0xE1 up, 0x05 down; a key present in both sets
    // gives nothing.
    const auto& old = state.pressed_keys;
    std::vector<InputEvent> events;
    // Both sets iterate in ascending order, so each group comes out in ascending usage.
    for (std::uint8_t usage : old) {
        if (!is_modifier(usage) && !held.contains(usage)) key_event(events, usage, false);
    }
    for (std::uint8_t usage : old) {
        if (is_modifier(usage) && !held.contains(usage)) key_event(events, usage, false);
    }
    for (std::uint8_t usage : held) {
        if (is_modifier(usage) && !old.contains(usage)) key_event(events, usage, true);
    }
    for (std::uint8_t usage : held) {
        if (!is_modifier(usage) && !old.contains(usage)) key_event(events, usage, true);
    }
    state.pressed_keys = std::move(held);
    return events;
}

std::vector<InputEvent> decode_mouse_report(ReportState& state, std::span<const std::uint8_t, 5> body) {
    const std::uint8_t buttons = body[0] & 0x07;
    // The step through int8_t keeps the sign: 0xFF becomes -1, not 255.
    const auto dx = static_cast<std::int32_t>(static_cast<std::int8_t>(body[1]));
    const auto dy = static_cast<std::int32_t>(static_cast<std::int8_t>(body[2]));
    const auto wheel = static_cast<std::int32_t>(static_cast<std::int8_t>(body[3]));
    const auto hwheel = static_cast<std::int32_t>(static_cast<std::int8_t>(body[4]));

    std::vector<InputEvent> events;
    // Movement comes before the buttons, so a click in the same report follows the move that leads
    // to it.
    if (dx != 0 || dy != 0) events.push_back(InputEvent{InputEvent::MouseMove{dx, dy}});
    // The XOR leaves just the buttons that differ: from 0x01 to 0x03 it is 0x02, one press of the
    // right button, with no event for the left one still held.
    const std::uint8_t changed = buttons ^ state.last_mouse_buttons;
    constexpr std::array<MouseButton, 3> by_bit = {MouseButton::Left, MouseButton::Right, MouseButton::Middle};
    for (unsigned bit = 0; bit < by_bit.size(); ++bit) {
        if (changed & (1u << bit)) {
            events.push_back(InputEvent{InputEvent::MouseButton{by_bit[bit], (buttons & (1u << bit)) != 0}});
        }
    }
    if (wheel != 0 || hwheel != 0) events.push_back(InputEvent{InputEvent::Wheel{wheel, hwheel}});
    state.last_mouse_buttons = buttons;
    return events;
}

std::vector<InputEvent> decode_consumer_report(ReportState& state, std::uint16_t usage) {
    std::vector<InputEvent> events;
    const std::uint16_t old = state.last_consumer;
    // A usage held over several reports is pressed once; a change from 5 to 7 gives a release of 5
    // and then a press of 7.
    if (usage == old) return events;
    if (old != 0) events.push_back(InputEvent{InputEvent::Consumer{false, old}});
    if (usage != 0) events.push_back(InputEvent{InputEvent::Consumer{true, usage}});
    state.last_consumer = usage;
    return events;
}

std::vector<InputEvent> decode_gamepad_report(ReportState& state, std::span<const std::uint8_t, 9> body) {
    std::vector<InputEvent> events;
    const PadState pad = read_pad_state(body);
    // last_pad is filled only when a state is emitted, so it stays empty through leading neutral
    // reports. Once filled, a return to neutral differs from it and is passed on, which lets go of
    // the buttons.
    const bool emit = state.last_pad ? *state.last_pad != pad : !pad.is_neutral();
    if (emit) {
        state.last_pad = pad;
        events.push_back(InputEvent{InputEvent::Pad{pad, state.owner}});
    }
    return events;
}

std::vector<InputEvent> decode_report(ReportState& state, std::span<const std::uint8_t> report) {
    // Must come first: the subspan and the kind byte below both need at least one byte.
    if (report.empty()) return {};
    const auto body = report.subspan(1);
    switch (report[0]) {
        case static_cast<std::uint8_t>(ReportKind::Keyboard):
            if (report.size() != keyboard_report_length) return {};
            return decode_keyboard_report(state, body.first<8>());
        case static_cast<std::uint8_t>(ReportKind::Mouse):
            if (report.size() != mouse_report_length) return {};
            return decode_mouse_report(state, body.first<5>());
        case static_cast<std::uint8_t>(ReportKind::Consumer):
            if (report.size() != consumer_report_length) return {};
            // Low byte first: 0x34, 0x12 reads as 0x1234.
            return decode_consumer_report(state, static_cast<std::uint16_t>(body[0] | (body[1] << 8)));
        case static_cast<std::uint8_t>(ReportKind::Gamepad):
            if (report.size() != gamepad_report_length) return {};
            return decode_gamepad_report(state, body.first<9>());
        default:
            return {};
    }
}

std::vector<MotionSample> collect_motion_samples(std::uint64_t sequence, std::span<const std::uint8_t> payload) {
    constexpr std::size_t sample_size = 5;
    constexpr std::size_t max_samples = 8;
    std::vector<MotionSample> samples;
    if (payload.empty()) return samples;
    const std::size_t count = payload[0];
    // The count is checked against the real size before anything is copied; 3 samples need exactly
    // 16 bytes.
    if (count < 1 || count > max_samples || payload.size() != 1 + sample_size * count) return samples;
    samples.reserve(count);
    // Report i (newest first) is sample number sequence - i; walk from the oldest.
    for (std::size_t i = count; i-- > 0;) {
        // Compared before subtracting, since the unsigned difference would wrap: with sequence 2
        // and four samples, i = 3 and i = 2 are skipped and samples 1 and 2 remain.
        if (sequence <= i) continue;  // its number would be 0 or less
        MotionSample sample;
        sample.sequence = sequence - i;
        // Skips the count byte and i bodies: i = 2 starts at byte 11.
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(1 + sample_size * i), sample_size,
                    sample.report.begin());
        samples.push_back(sample);
    }
    return samples;
}

}  // namespace mirevo
