// The uinput backend: one virtual keyboard and mouse for every phone, and one virtual Xbox 360
// controller per session that uses a gamepad.
#include <linux/input-event-codes.h>
#include <linux/input.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "platform/linux/evdev_keymap.hpp"
#include "platform/linux/input_backends.hpp"

namespace mirevo::platform {
namespace {

using uinput::Event;

constexpr Event kSyn{EV_SYN, SYN_REPORT, 0};

// How long a new pad waits for its node before its first report.
constexpr std::chrono::milliseconds kPadNodeWait{500};

struct PadButton {
    std::uint16_t bit;  // xusb
    std::uint16_t key;  // evdev
};
constexpr std::array<PadButton, 11> kPadButtons{{
    {xusb::a, BTN_A},
    {xusb::b, BTN_B},
    {xusb::x, BTN_X},
    {xusb::y, BTN_Y},
    {xusb::left_shoulder, BTN_TL},
    {xusb::right_shoulder, BTN_TR},
    {xusb::back, BTN_SELECT},
    {xusb::start, BTN_START},
    {xusb::guide, BTN_MODE},
    {xusb::left_thumb, BTN_THUMBL},
    {xusb::right_thumb, BTN_THUMBR},
}};

// The evdev axis values of a report, in the order pad_events writes them.
struct PadAxes {
    std::array<std::int32_t, 8> values;
};
constexpr std::array<std::uint16_t, 8> kPadAxisCodes{ABS_X,  ABS_Y,  ABS_RX,    ABS_RY,
                                                     ABS_Z,  ABS_RZ, ABS_HAT0X, ABS_HAT0Y};

std::int32_t flip_y(std::int16_t y) { return ~static_cast<std::int32_t>(y); }

PadAxes pad_axes(const PadReport& r) {
    auto pressed = [&r](std::uint16_t bit) { return (r.buttons & bit) != 0 ? 1 : 0; };
    return {{r.thumb_lx, flip_y(r.thumb_ly), r.thumb_rx, flip_y(r.thumb_ry), r.left_trigger, r.right_trigger,
             pressed(xusb::dpad_right) - pressed(xusb::dpad_left),
             pressed(xusb::dpad_down) - pressed(xusb::dpad_up)}};
}

class UinputSink final : public InputSink {
public:
    UinputSink(std::unique_ptr<uinput::Device> device, std::shared_ptr<uinput::DeviceFactory> pad_factory,
               std::unique_ptr<InputSink> text_sink, std::unique_ptr<LayoutKeys> layout_keys)
        : device_(std::move(device)),
          pads_(std::move(pad_factory)),
          text_(std::move(text_sink)),
          layout_(std::move(layout_keys)) {}

    SendResult send_inputs(std::span<const InputRecord> records) override {
        SendResult result;
        std::size_t i = 0;
        while (i < records.size()) {
            // A layout of our own types text itself; without one, runs of text go to the text path.
            if (!layout_ && text_ && is_text(records[i])) {
                std::size_t end = i + 1;
                while (end < records.size() && is_text(records[end])) ++end;
                // The phone's held modifiers would make the text a shortcut, or change it.
                if (auto released = write_held_modifiers(0); !released) {
                    result.error = std::move(released.error());
                    return result;
                }
                auto run = text_->send_inputs(records.subspan(i, end - i));
                (void)write_held_modifiers(1);
                result.accepted += run.accepted;
                result.unsupported += run.unsupported;
                // Text is typed one call per character, so a wait is asked before anything went.
                result.retry_after = run.retry_after;
                result.error = std::move(run.error);
                if (run.retry_after.count() > 0 || run.accepted + run.unsupported < end - i) return result;
                i = end;
                continue;
            }
            const auto events = layout_ && is_text(records[i]) ? layout_events(std::get<KeyboardInput>(records[i]))
                                                                : events_for(records[i]);
            if (!events) {
                ++result.unsupported;
            } else {
                if (!events->empty()) {
                    if (auto written = device_->write(*events); !written) {
                        result.error = std::move(written.error());
                        return result;
                    }
                }
                ++result.accepted;
            }
            ++i;
        }
        return result;
    }

    std::expected<void, std::string> plug_in_pad(std::uint64_t owner) override { return pads_.plug_in(owner); }
    std::expected<void, std::string> submit_pad(std::uint64_t owner, const PadReport& report) override {
        return pads_.submit(owner, report);
    }
    void unplug_pad(std::uint64_t owner) override { pads_.unplug(owner); }
    std::string_view backend() const override { return layout_ ? "uinput+layout" : text_ ? "uinput+xtest" : "uinput"; }

private:
    // The modifiers that the phone holds down, in the order pressed (its keyboard reports).
    static bool is_modifier(std::uint16_t key) {
        switch (key) {
            case KEY_LEFTSHIFT: case KEY_RIGHTSHIFT: case KEY_LEFTCTRL: case KEY_RIGHTCTRL:
            case KEY_LEFTALT: case KEY_RIGHTALT: case KEY_LEFTMETA: case KEY_RIGHTMETA:
                return true;
            default:
                return false;
        }
    }
    void track_modifier(std::uint16_t key, bool down) {
        if (!is_modifier(key)) return;
        std::erase(held_, key);
        if (down) held_.push_back(key);
    }
    // The phone's held modifiers let go (0) or pressed again (1), in one frame.
    void add_held_modifiers(std::vector<Event>& out, std::int32_t value) const {
        if (held_.empty()) return;
        for (const std::uint16_t key : held_) out.push_back({EV_KEY, key, value});
        out.push_back(kSyn);
    }
    std::expected<void, std::string> write_held_modifiers(std::int32_t value) {
        std::vector<Event> out;
        add_held_modifiers(out, value);
        if (out.empty()) return {};
        return device_->write(out);
    }

    // The desktop sets the lock LEDs of every keyboard, this one's too: the last Caps Lock
    // LED it wrote says whether Caps Lock is on (off until it writes one).
    void follow_lock_leds() {
        for (const Event& event : device_->take_written_back()) {
            if (event.type == EV_LED && event.code == LED_CAPSL) caps_lock_ = event.value != 0;
        }
    }

    // A typed character as the key of the layout that gives it, pressed and released at the
    // unit's press (with Shift around it when the character is on the shifted level, or when
    // Caps Lock is on and it is the lower case of a letter); the unit's release adds nothing.
    // The character is the one sent whatever the phone holds: its held modifiers are let go
    // around it and pressed again after. Surrogates name characters beyond every layout's
    // keys.
    std::optional<std::vector<Event>> layout_events(const KeyboardInput& in) {
        const bool press = (in.flags & key_flag::key_up) == 0;
        if (in.scan >= 0xD800 && in.scan <= 0xDFFF) return std::nullopt;
        if (!press) {
            if (!last_text_typed_) return std::nullopt;
            return std::vector<Event>{};
        }
        auto stroke = layout_->key_for(in.scan);
        // A key that the device does not declare (a layout's extra key, such as the
        // Japanese and Brazilian ones beside the right Shift) would be dropped by the kernel.
        const auto keys = mapped_evdev_keys();
        if (stroke && !std::binary_search(keys.begin(), keys.end(), stroke->key)) stroke.reset();
        last_text_typed_ = stroke.has_value();
        if (!stroke) return std::nullopt;
        follow_lock_leds();
        const bool shift = stroke->shift != (caps_lock_ && stroke->caps);
        std::vector<Event> out;
        add_held_modifiers(out, 0);
        if (shift) out.insert(out.end(), {{EV_KEY, KEY_LEFTSHIFT, 1}, kSyn});
        out.insert(out.end(), {{EV_KEY, stroke->key, 1}, kSyn, {EV_KEY, stroke->key, 0}, kSyn});
        if (shift) out.insert(out.end(), {{EV_KEY, KEY_LEFTSHIFT, 0}, kSyn});
        add_held_modifiers(out, 1);
        return out;
    }

    static bool is_text(const InputRecord& record) {
        const auto* key = std::get_if<KeyboardInput>(&record);
        return key != nullptr && (key->flags & key_flag::unicode) != 0;
    }

    // The frames of one record; none when the record has nothing this device can express.
    std::optional<std::vector<Event>> events_for(const InputRecord& record) {
        if (const auto* key = std::get_if<KeyboardInput>(&record)) return key_events(*key);
        return mouse_events(std::get<MouseInput>(record));
    }

    std::optional<std::vector<Event>> key_events(const KeyboardInput& in) {
        if ((in.flags & key_flag::unicode) != 0) return std::nullopt;
        const auto key = (in.flags & key_flag::scan_code) != 0
                             ? evdev_key_for_scan_code(in.scan, (in.flags & key_flag::extended_key) != 0)
                             : evdev_key_for_virtual_key(in.virtual_key);
        if (!key) return std::nullopt;
        const std::int32_t value = (in.flags & key_flag::key_up) != 0 ? 0 : 1;
        track_modifier(*key, value != 0);
        return std::vector<Event>{{EV_KEY, *key, value}, kSyn};
    }

    // Move, then each button change, then the wheel, each in a frame of its own, so that a
    // press and a release in one record never share a frame.
    std::optional<std::vector<Event>> mouse_events(const MouseInput& in) {
        constexpr std::uint32_t not_here = mouse_flag::absolute | 0x0080 | 0x0100;  // absolute, X buttons
        if ((in.flags & not_here) != 0) return std::nullopt;
        std::vector<Event> out;
        if ((in.flags & mouse_flag::move) != 0 && (in.dx != 0 || in.dy != 0)) {
            if (in.dx != 0) out.push_back({EV_REL, REL_X, in.dx});
            if (in.dy != 0) out.push_back({EV_REL, REL_Y, in.dy});
            out.push_back(kSyn);
        }
        struct Button {
            std::uint32_t flag;
            std::uint16_t code;
            std::int32_t value;
        };
        static constexpr std::array<Button, 6> kButtons{{
            {mouse_flag::left_down, BTN_LEFT, 1},
            {mouse_flag::left_up, BTN_LEFT, 0},
            {mouse_flag::right_down, BTN_RIGHT, 1},
            {mouse_flag::right_up, BTN_RIGHT, 0},
            {mouse_flag::middle_down, BTN_MIDDLE, 1},
            {mouse_flag::middle_up, BTN_MIDDLE, 0},
        }};
        for (const auto& b : kButtons) {
            if ((in.flags & b.flag) == 0) continue;
            out.push_back({EV_KEY, b.code, b.value});
            out.push_back(kSyn);
        }
        // The two wheels share mouse_data; a record names one of them.
        if ((in.flags & mouse_flag::wheel) != 0)
            wheel_events(out, REL_WHEEL_HI_RES, REL_WHEEL, wheel_rest_, in.mouse_data);
        else if ((in.flags & mouse_flag::hwheel) != 0)
            wheel_events(out, REL_HWHEEL_HI_RES, REL_HWHEEL, hwheel_rest_, in.mouse_data);
        return out;
    }

    // The high-resolution axis counts in 1/120 notches, the same unit as the record.
    static void wheel_events(std::vector<Event>& out, std::uint16_t hi_res, std::uint16_t notch_axis,
                             std::int64_t& rest, std::int32_t data) {
        if (data == 0) return;
        out.push_back({EV_REL, hi_res, data});
        if (const auto notches = take_wheel_notches(rest, data); notches != 0) out.push_back({EV_REL, notch_axis, notches});
        out.push_back(kSyn);
    }

    std::unique_ptr<uinput::Device> device_;
    UinputPads pads_;
    std::unique_ptr<InputSink> text_;
    std::unique_ptr<LayoutKeys> layout_;
    bool last_text_typed_ = false;
    std::vector<std::uint16_t> held_;  // see track_modifier
    bool caps_lock_ = false;           // see follow_lock_leds
    std::int64_t wheel_rest_ = 0;
    std::int64_t hwheel_rest_ = 0;
};

}  // namespace

uinput::DeviceDescription keyboard_mouse_description() {
    uinput::DeviceDescription description;
    description.name = "Mirevo keyboard and mouse";
    description.bustype = BUS_VIRTUAL;
    description.version = 1;
    const auto keys = mapped_evdev_keys();
    description.keys.assign(keys.begin(), keys.end());
    description.keys.insert(description.keys.end(), {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE});
    description.relative_axes = {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES};
    // A keyboard with lock LEDs is told their state by the desktop (see follow_lock_leds).
    description.leds = {LED_NUML, LED_CAPSL, LED_SCROLLL};
    return description;
}

uinput::DeviceDescription xbox360_pad_description() {
    uinput::DeviceDescription description;
    // The name, bus and ids under which Linux lists a wired controller, so that games and
    // their controller databases take it for one.
    description.name = "Microsoft X-Box 360 pad";
    description.bustype = BUS_USB;
    description.vendor = 0x045E;
    description.product = 0x028E;
    description.version = 0x0114;
    for (const auto& b : kPadButtons) description.keys.push_back(b.key);
    const PadAxes neutral = pad_axes(PadReport{});
    for (std::size_t i = 0; i < kPadAxisCodes.size(); ++i) {
        const auto code = kPadAxisCodes[i];
        uinput::AbsAxis axis{.code = code, .initial = neutral.values[i]};
        if (code == ABS_Z || code == ABS_RZ) {
            axis.maximum = 255;
        } else if (code == ABS_HAT0X || code == ABS_HAT0Y) {
            axis.minimum = -1;
            axis.maximum = 1;
        } else {
            axis.minimum = -32768;
            axis.maximum = 32767;
            axis.fuzz = 16;
            axis.flat = 128;
        }
        description.absolute_axes.push_back(axis);
    }
    return description;
}

std::vector<Event> pad_events(const PadReport& before, const PadReport& after) {
    std::vector<Event> out;
    for (const auto& b : kPadButtons) {
        const bool now = (after.buttons & b.bit) != 0;
        if (now != ((before.buttons & b.bit) != 0)) out.push_back({EV_KEY, b.key, now ? 1 : 0});
    }
    const auto old_axes = pad_axes(before);
    const auto new_axes = pad_axes(after);
    for (std::size_t i = 0; i < kPadAxisCodes.size(); ++i)
        if (new_axes.values[i] != old_axes.values[i]) out.push_back({EV_ABS, kPadAxisCodes[i], new_axes.values[i]});
    return out;
}

struct UinputPads::Pad {
    std::unique_ptr<uinput::Device> device;
    PadReport last;  // what the device shows now; a new device starts neutral
};

UinputPads::UinputPads(std::shared_ptr<uinput::DeviceFactory> factory) : factory_(std::move(factory)) {}
UinputPads::~UinputPads() = default;

std::expected<void, std::string> UinputPads::plug_in(std::uint64_t owner) {
    if (pads_.contains(owner)) return {};
    if (!factory_) return std::unexpected("no pad driver");
    auto device = factory_->create(xbox360_pad_description());
    if (!device) return std::unexpected(device.error());
    // The report that plugs the pad in comes right after this: written before the pad's
    // node is there, it would reach no game (the kernel keeps the state, but a game that
    // opens the node later reads no event of it, and the same values again are dropped as
    // no change). A pad whose node is late still works; its first report may be missed.
    (void)(*device)->wait_until_readable(kPadNodeWait);
    pads_.emplace(owner, std::make_unique<Pad>(Pad{std::move(*device), PadReport{}}));
    return {};
}

std::expected<void, std::string> UinputPads::submit(std::uint64_t owner, const PadReport& report) {
    const auto it = pads_.find(owner);
    if (it == pads_.end()) return std::unexpected("no pad");
    Pad& pad = *it->second;
    auto events = pad_events(pad.last, report);
    if (events.empty()) return {};
    events.push_back(kSyn);
    if (auto written = pad.device->write(events); !written) return written;
    pad.last = report;
    return {};
}

void UinputPads::unplug(std::uint64_t owner) { pads_.erase(owner); }

std::unique_ptr<InputSink> make_uinput_sink(std::unique_ptr<uinput::Device> keyboard_mouse,
                                            std::shared_ptr<uinput::DeviceFactory> pad_factory,
                                            std::unique_ptr<InputSink> text_sink) {
    return std::make_unique<UinputSink>(std::move(keyboard_mouse), std::move(pad_factory), std::move(text_sink),
                                        nullptr);
}

std::unique_ptr<InputSink> make_uinput_layout_sink(std::unique_ptr<uinput::Device> keyboard_mouse,
                                                   std::shared_ptr<uinput::DeviceFactory> pad_factory,
                                                   std::unique_ptr<LayoutKeys> layout_keys) {
    if (!layout_keys) layout_keys = us_layout_keys();
    return std::make_unique<UinputSink>(std::move(keyboard_mouse), std::move(pad_factory), nullptr,
                                        std::move(layout_keys));
}

}  // namespace mirevo::platform
