// Arbitrary bytes as a stream of raw input reports against one session's state, and as a
// decrypted motion payload. Besides memory errors it checks that the decoders keep their
// word: only keys that are held go up, only keys that are not held go down, one consumer
// usage at a time, and zero bodies release everything.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <set>
#include <span>
#include <variant>

#include "core/input/report_decoding.hpp"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool is_held_usage(std::uint8_t usage) { return (usage >= 0x04 && usage <= 0x65) || (usage >= 0xE0 && usage <= 0xE7); }

// Mirrors what the events say is held and checks each event against it.
struct Mirror {
    std::set<std::uint8_t> keys;
    std::uint8_t buttons = 0;
    std::uint16_t consumer = 0;

    void apply(const mirevo::InputEvent& event, std::uint64_t owner) {
        using mirevo::InputEvent;
        if (const auto* key = std::get_if<InputEvent::Key>(&event.value)) {
            check(is_held_usage(key->usage));
            if (key->pressed) {
                check(keys.insert(key->usage).second);
            } else {
                check(keys.erase(key->usage) == 1);
            }
        } else if (const auto* button = std::get_if<InputEvent::MouseButton>(&event.value)) {
            const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(button->button));
            check(bit <= 4);
            check(((buttons & bit) != 0) != button->pressed);
            buttons ^= bit;
        } else if (const auto* move = std::get_if<InputEvent::MouseMove>(&event.value)) {
            check(move->dx != 0 || move->dy != 0);
            check(move->dx >= -128 && move->dx <= 127 && move->dy >= -128 && move->dy <= 127);
        } else if (const auto* wheel = std::get_if<InputEvent::Wheel>(&event.value)) {
            check(wheel->vertical != 0 || wheel->horizontal != 0);
        } else if (const auto* media = std::get_if<InputEvent::Consumer>(&event.value)) {
            check(media->usage != 0);
            if (media->pressed) {
                check(consumer == 0);
                consumer = media->usage;
            } else {
                check(consumer == media->usage);
                consumer = 0;
            }
        } else if (const auto* pad = std::get_if<InputEvent::Pad>(&event.value)) {
            check(pad->owner == owner);
            check(pad->state.left_y != -32768 && pad->state.right_y != -32768);
        } else {
            check(false);  // the decoders make no Text, PadGone or other events
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    constexpr std::uint64_t owner = 7;

    // Reports: a length byte (0 to 11, so that every length near the real ones comes up)
    // followed by that many report bytes, until the input runs out.
    mirevo::ReportState state(owner);
    Mirror mirror;
    std::size_t at = 0;
    while (at < input.size()) {
        const std::size_t length = input[at++] % 12;
        const auto report = input.subspan(at, std::min(length, input.size() - at));
        at += report.size();
        for (const auto& event : mirevo::decode_report(state, report)) mirror.apply(event, owner);
        check(state.pressed_keys == mirror.keys);
        check(state.last_mouse_buttons == mirror.buttons);
        check(state.last_consumer == mirror.consumer);
    }
    constexpr std::uint8_t zeros[8] = {};
    for (const auto& event : mirevo::decode_keyboard_report(state, std::span<const std::uint8_t, 8>(zeros, 8))) {
        mirror.apply(event, owner);
    }
    for (const auto& event : mirevo::decode_mouse_report(state, std::span<const std::uint8_t, 5>(zeros, 5))) {
        mirror.apply(event, owner);
    }
    check(state.pressed_keys.empty() && mirror.keys.empty() && mirror.buttons == 0);

    // Motion: the first 8 bytes are the sequence, the rest the payload.
    if (input.size() >= 8) {
        std::uint64_t sequence = 0;
        std::memcpy(&sequence, input.data(), sizeof sequence);
        const auto payload = input.subspan(8);
        const auto samples = mirevo::collect_motion_samples(sequence, payload);
        check(samples.size() <= 8);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            check(samples[i].sequence >= 1 && samples[i].sequence <= sequence);
            if (i > 0) check(samples[i].sequence == samples[i - 1].sequence + 1);
        }
        if (!samples.empty()) check(samples.back().sequence == sequence);
    }
    return 0;
}
