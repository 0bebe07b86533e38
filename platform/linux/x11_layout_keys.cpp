// The keys of an X display's current keyboard group, for typing text as key presses.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <map>

#include "platform/linux/layout_keys.hpp"

namespace mirevo::platform {
namespace {

// The X server's keycodes of a Linux keymap are the evdev codes moved up by 8.
constexpr int kEvdevKeycodeOffset = 8;

// The character of a keysym: Latin-1 keysyms are their code points, Unicode keysyms carry
// theirs; the older keysym blocks are left out (those characters are not typed).
std::optional<char32_t> character_of(KeySym keysym) {
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) return static_cast<char32_t>(keysym);
    if ((keysym & 0xFF000000) == 0x01000000) return static_cast<char32_t>(keysym & 0x00FFFFFF);
    return std::nullopt;
}

// A key whose two levels are one letter's lower and upper case: the keys that Caps Lock
// shifts (XKB gives such keys its alphabetic types).
bool is_letter_key(KeySym plain, KeySym shifted) {
    KeySym lower = NoSymbol;
    KeySym upper = NoSymbol;
    XConvertCase(plain, &lower, &upper);
    return plain != NoSymbol && lower == plain && upper == shifted && lower != upper;
}

class X11LayoutKeys final : public LayoutKeys {
public:
    X11LayoutKeys(Display* display, int xkb_event) : display_(display), xkb_event_(xkb_event) {
        constexpr unsigned long keyboard_events = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
        XkbSelectEvents(display_, XkbUseCoreKbd, keyboard_events, keyboard_events);
        XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask);
        read_keys();
    }
    ~X11LayoutKeys() override { XCloseDisplay(display_); }

    std::optional<KeyStroke> key_for(char32_t c) override {
        bool stale = false;
        while (XEventsQueued(display_, QueuedAfterReading) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            stale = stale || event.type == xkb_event_;
        }
        if (stale) read_keys();
        const auto it = keys_.find(c);
        if (it == keys_.end()) return std::nullopt;
        return it->second;
    }

private:
    // The first two levels of every key in the current group; a character that several keys
    // give takes the first key, and its plain level before the shifted one.
    void read_keys() {
        keys_.clear();
        XkbStateRec state{};
        const unsigned group = XkbGetState(display_, XkbUseCoreKbd, &state) == Success ? state.group : 0;
        int min = 0, max = 0;
        XDisplayKeycodes(display_, &min, &max);
        for (int level = 0; level < 2; ++level) {
            for (int keycode = std::max(min, kEvdevKeycodeOffset); keycode <= max; ++keycode) {
                auto keysym_at = [&](int at) {
                    return XkbKeycodeToKeysym(display_, static_cast<KeyCode>(keycode), static_cast<int>(group), at);
                };
                const KeySym keysym = keysym_at(level);
                const auto c = character_of(keysym);
                if (!c) continue;
                keys_.try_emplace(*c, KeyStroke{static_cast<std::uint16_t>(keycode - kEvdevKeycodeOffset), level == 1,
                                                is_letter_key(keysym_at(0), keysym_at(1))});
            }
        }
    }

    Display* display_;
    int xkb_event_;
    std::map<char32_t, KeyStroke> keys_;
};

}  // namespace

std::expected<std::unique_ptr<LayoutKeys>, std::string> create_x11_layout_keys(const std::string& display_name) {
    Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (display == nullptr) return std::unexpected("no X display");
    int opcode = 0, xkb_event = 0, xkb_error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &opcode, &xkb_event, &xkb_error, &major, &minor)) {
        XCloseDisplay(display);
        return std::unexpected("the X display has no keyboard extension");
    }
    return std::make_unique<X11LayoutKeys>(display, xkb_event);
}

}  // namespace mirevo::platform
