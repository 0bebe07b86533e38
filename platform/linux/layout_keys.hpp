#pragma once
// Which key of the current keyboard layout types a character, for sessions where text can
// only be typed as key presses (a Wayland desktop, reached through uinput). No X11 header
// reaches this file.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace mirevo::platform {

// An evdev key, pressed with Shift or without. `caps`: a letter's key, whose two levels are
// the lower and the upper case of its letter, so that Caps Lock swaps them.
struct KeyStroke {
    std::uint16_t key = 0;
    bool shift = false;
    bool caps = false;
    bool operator==(const KeyStroke&) const = default;
};

class LayoutKeys {
public:
    virtual ~LayoutKeys() = default;
    // The key that gives `c` in the current layout, at its first level or with Shift; none
    // when no key gives it so. Called on the input thread.
    [[nodiscard]] virtual std::optional<KeyStroke> key_for(char32_t c) = 0;
};

// The US layout's keys for printable ASCII: the layout a desktop has when nothing else is
// known.
[[nodiscard]] std::unique_ptr<LayoutKeys> us_layout_keys();

#if defined(MIREVO_HAVE_XTEST)
// The keys of the X display's current keyboard group (on a Wayland desktop, the X
// compatibility server mirrors the desktop's layout), followed through XKB's notifications.
[[nodiscard]] std::expected<std::unique_ptr<LayoutKeys>, std::string> create_x11_layout_keys(
    const std::string& display_name);
#endif

}  // namespace mirevo::platform
