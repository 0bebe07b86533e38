// The XTest backend: input faked into one X display. Built only where X11 and XTest are found.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "platform/linux/evdev_keymap.hpp"
#include "platform/linux/input_backends.hpp"

namespace mirevo::platform {
namespace {

// The X server's keycodes of a Linux keymap are the evdev codes moved up by 8.
constexpr int kEvdevKeycodeOffset = 8;

// Core pointer buttons: the wheel is four buttons, one click per notch.
constexpr unsigned kButtonLeft = 1, kButtonMiddle = 2, kButtonRight = 3;
constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

// How many unused keycodes text may borrow. A borrowed keycode keeps its character until it
// is the least recently used one and another character needs it: other clients look the
// keysym of a key event up after the fact, so unbinding right after the release would let
// them read a key without a character.
constexpr std::size_t kMaxSpareKeycodes = 16;

std::optional<KeySym> keysym_for(char32_t c) {
    switch (c) {
        case 0x08: return XK_BackSpace;
        case 0x09: return XK_Tab;
        case 0x0A:
        case 0x0D: return XK_Return;
        case 0x1B: return XK_Escape;
        case 0x7F: return XK_Delete;
        default: break;
    }
    if (c < 0x20 || (c >= 0x80 && c < 0xA0) || c > 0x10FFFF) return std::nullopt;
    if (c < 0x100) return static_cast<KeySym>(c);  // Latin-1 keysyms are the code points
    return static_cast<KeySym>(0x01000000 | c);   // the Unicode keysym range
}

bool is_high_surrogate(std::uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(std::uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

class XTestSink final : public InputSink {
public:
    XTestSink(Display* display, std::shared_ptr<uinput::DeviceFactory> pad_factory)
        : display_(display), pads_(std::move(pad_factory)) {
        XDisplayKeycodes(display_, &min_keycode_, &max_keycode_);
        find_spare_keycodes();
    }

    ~XTestSink() override {
        for (const auto& spare : spares_) {
            if (spare.keysym == NoSymbol) continue;
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(display_, spare.keycode, 1, &none, 1);
        }
        XSync(display_, False);
        XCloseDisplay(display_);
    }

    SendResult send_inputs(std::span<const InputRecord> records) override {
        SendResult result;
        for (const auto& record : records) {
            const bool done = std::holds_alternative<KeyboardInput>(record)
                                  ? key(std::get<KeyboardInput>(record))
                                  : mouse(std::get<MouseInput>(record));
            ++(done ? result.accepted : result.unsupported);
        }
        if (!records.empty()) XFlush(display_);
        return result;
    }

    std::expected<void, std::string> plug_in_pad(std::uint64_t owner) override { return pads_.plug_in(owner); }
    std::expected<void, std::string> submit_pad(std::uint64_t owner, const PadReport& report) override {
        return pads_.submit(owner, report);
    }
    void unplug_pad(std::uint64_t owner) override { pads_.unplug(owner); }
    std::string_view backend() const override { return "xtest"; }

private:
    struct Spare {
        KeyCode keycode;
        KeySym keysym = NoSymbol;  // what it is bound to now
        std::uint64_t last_use = 0;
    };

    // Keycodes without any keysym that no modifier uses.
    void find_spare_keycodes() {
        int per_keycode = 0;
        const int count = max_keycode_ - min_keycode_ + 1;
        KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_keycode_), count, &per_keycode);
        XModifierKeymap* modifiers = XGetModifierMapping(display_);
        if (map != nullptr) {
            for (int i = 0; i < count && spares_.size() < kMaxSpareKeycodes; ++i) {
                const KeySym* syms = map + i * per_keycode;
                if (std::any_of(syms, syms + per_keycode, [](KeySym s) { return s != NoSymbol; })) continue;
                const auto keycode = static_cast<KeyCode>(min_keycode_ + i);
                if (modifiers != nullptr) {
                    const auto* begin = modifiers->modifiermap;
                    const auto* end = begin + 8 * modifiers->max_keypermod;
                    if (std::find(begin, end, keycode) != end) continue;
                }
                spares_.push_back({keycode});
            }
            XFree(map);
        }
        if (modifiers != nullptr) XFreeModifiermap(modifiers);
    }

    bool keycode_in_range(int keycode) const { return keycode >= min_keycode_ && keycode <= max_keycode_; }

    bool key(const KeyboardInput& in) {
        const bool press = (in.flags & key_flag::key_up) == 0;
        if ((in.flags & key_flag::unicode) != 0) return text_unit(in.scan, press);
        const auto key = (in.flags & key_flag::scan_code) != 0
                             ? evdev_key_for_scan_code(in.scan, (in.flags & key_flag::extended_key) != 0)
                             : evdev_key_for_virtual_key(in.virtual_key);
        if (!key) return false;
        const int keycode = *key + kEvdevKeycodeOffset;
        if (!keycode_in_range(keycode)) return false;
        XTestFakeKeyEvent(display_, static_cast<unsigned>(keycode), press ? True : False, CurrentTime);
        return true;
    }

    // A character is a press and a release of one unit, or of a surrogate pair (high press,
    // high release, low press, low release), which is typed at the low unit's press.
    bool text_unit(std::uint16_t unit, bool press) {
        if (is_high_surrogate(unit)) {
            if (press) pending_high_ = unit;
            return true;
        }
        if (!press) {
            const auto it = typed_.find(unit);
            if (it != typed_.end()) {
                XTestFakeKeyEvent(display_, it->second, False, CurrentTime);
                typed_.erase(it);
            }
            return true;
        }
        char32_t c = unit;
        if (is_low_surrogate(unit)) {
            if (!pending_high_) return false;
            c = 0x10000 + ((static_cast<char32_t>(*pending_high_) - 0xD800) << 10) + (unit - 0xDC00);
        }
        pending_high_.reset();
        const auto keysym = keysym_for(c);
        if (!keysym) return false;
        const auto keycode = bind(*keysym);
        if (!keycode) return false;
        XTestFakeKeyEvent(display_, *keycode, True, CurrentTime);
        typed_[unit] = *keycode;
        return true;
    }

    // A spare keycode that gives `keysym` at every level and in every group (one group, which
    // the other groups wrap to).
    std::optional<KeyCode> bind(KeySym keysym) {
        if (spares_.empty()) return std::nullopt;
        ++uses_;
        auto it = std::find_if(spares_.begin(), spares_.end(), [keysym](const Spare& s) { return s.keysym == keysym; });
        if (it == spares_.end()) {
            it = std::min_element(spares_.begin(), spares_.end(),
                                  [](const Spare& a, const Spare& b) { return a.last_use < b.last_use; });
            KeySym syms[2] = {keysym, keysym};
            XChangeKeyboardMapping(display_, it->keycode, 2, syms, 1);
            it->keysym = keysym;
        }
        it->last_use = uses_;
        return it->keycode;
    }

    bool mouse(const MouseInput& in) {
        constexpr std::uint32_t not_here = mouse_flag::absolute | 0x0080 | 0x0100;  // absolute, X buttons
        if ((in.flags & not_here) != 0) return false;
        if ((in.flags & mouse_flag::move) != 0 && (in.dx != 0 || in.dy != 0))
            XTestFakeRelativeMotionEvent(display_, in.dx, in.dy, CurrentTime);
        struct Button {
            std::uint32_t flag;
            unsigned button;
            Bool press;
        };
        static constexpr Button kButtons[] = {
            {mouse_flag::left_down, kButtonLeft, True},     {mouse_flag::left_up, kButtonLeft, False},
            {mouse_flag::right_down, kButtonRight, True},   {mouse_flag::right_up, kButtonRight, False},
            {mouse_flag::middle_down, kButtonMiddle, True}, {mouse_flag::middle_up, kButtonMiddle, False},
        };
        for (const auto& b : kButtons)
            if ((in.flags & b.flag) != 0) XTestFakeButtonEvent(display_, b.button, b.press, CurrentTime);
        if ((in.flags & mouse_flag::wheel) != 0)
            clicks(take_wheel_notches(wheel_rest_, in.mouse_data), kWheelUp, kWheelDown);
        else if ((in.flags & mouse_flag::hwheel) != 0)
            clicks(take_wheel_notches(hwheel_rest_, in.mouse_data), kWheelRight, kWheelLeft);
        return true;
    }

    void clicks(std::int32_t notches, unsigned positive, unsigned negative) {
        const unsigned button = notches > 0 ? positive : negative;
        for (std::int32_t i = 0; i < std::abs(notches); ++i) {
            XTestFakeButtonEvent(display_, button, True, CurrentTime);
            XTestFakeButtonEvent(display_, button, False, CurrentTime);
        }
    }

    Display* display_;
    UinputPads pads_;
    int min_keycode_ = 0;
    int max_keycode_ = 0;
    std::vector<Spare> spares_;
    std::uint64_t uses_ = 0;
    std::map<std::uint16_t, KeyCode> typed_;  // text unit held down -> its keycode
    std::optional<std::uint16_t> pending_high_;
    std::int64_t wheel_rest_ = 0;
    std::int64_t hwheel_rest_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<InputSink>, std::string> create_xtest_sink(
    const std::string& display_name, std::shared_ptr<uinput::DeviceFactory> pad_factory) {
    Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (display == nullptr) {
        const char* env = std::getenv("DISPLAY");
        const std::string name = !display_name.empty() ? display_name : (env != nullptr && *env ? env : "");
        return std::unexpected(name.empty() ? std::string("DISPLAY is not set") : "cannot open X display " + name);
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(display);
        return std::unexpected("the X display has no XTest extension");
    }
    return std::make_unique<XTestSink>(display, std::move(pad_factory));
}

}  // namespace mirevo::platform
