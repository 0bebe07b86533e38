#pragma once
// The XKB side of the keyboard layouts, without X headers: the layouts named by a keymap's
// symbols, their locale names, and the X implementation's maker.
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keyboard_layouts.hpp"

namespace mirevo::platform {

// The layout of each XKB group, in group order, from a keymap's symbols name such as
// "pc+us+de(nodeadkeys):2+inet(evdev)+group(alt_shift_toggle)": "us" and "de(nodeadkeys)".
// A group that no part names is empty; parts that are options (pc, inet, group, ctrl, …)
// are no layouts.
[[nodiscard]] std::vector<std::string> xkb_group_layouts(std::string_view symbols);

// The locale name of an XKB layout with its optional variant ("de(nodeadkeys)" → "de-DE",
// "ch(fr)" → "fr-CH"); none for layouts this program has no name for.
[[nodiscard]] std::optional<std::string> locale_for_xkb_layout(std::string_view layout);

#if defined(MIREVO_HAVE_XTEST)
// The XKB groups of the X display `display_name` (empty: $DISPLAY), served from one
// connection on a thread of its own, with the answers kept up to date from the server's
// notifications; fails when the display does not open or has no XKB. Each connection it
// opens is counted in `connections_for_tests` when given.
[[nodiscard]] std::expected<std::shared_ptr<KeyboardLayouts>, std::string> create_xkb_keyboard_layouts(
    const std::string& display_name, std::atomic<int>* connections_for_tests = nullptr);
#endif

}  // namespace mirevo::platform
