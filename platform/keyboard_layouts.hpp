#pragma once
// The keyboard layouts of the desktop, as locale names ("en-US", "de-DE"): which one is in
// use, which are installed, and switching to one of them. The phone shows them and asks
// for a switch; the switch travels through the input channel so that it lands between the
// keys queued before and after it.
//
// No call reports an error: a missing display, a layout without a locale name or a failed
// query gives none, an empty list or false. Any thread (the phone sessions ask, the input
// thread switches). The X side answers the queries from what it last heard from the server,
// so that a phone's question each second costs no round trip.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevo::platform {

class KeyboardLayouts {
public:
    virtual ~KeyboardLayouts() = default;

    // The locale name of the layout that the focused window types with.
    [[nodiscard]] virtual std::optional<std::string> current_keyboard_layout() const = 0;
    // The locale names of the installed layouts in the desktop's order, a name equal to the
    // one just before it left out.
    [[nodiscard]] virtual std::vector<std::string> list_keyboard_layouts() const = 0;
    // Asks for the first installed layout whose language id is that of `locale`; whether a
    // switch was requested (false for a name no layout matches, and without a focused window).
    [[nodiscard]] virtual bool switch_keyboard_layout(const std::string& locale) = 0;
};

// The XKB groups of the X display $DISPLAY when it opens, else a stand-in without layouts
// (saying why in one line on `diagnostics`).
[[nodiscard]] std::shared_ptr<KeyboardLayouts> create_keyboard_layouts(std::ostream& diagnostics);

// The stand-in: no layout, nothing to switch to.
[[nodiscard]] std::shared_ptr<KeyboardLayouts> create_no_keyboard_layouts();

// The language id (the 16-bit LCID of the system the program was made for) of a locale
// name, compared without regard to letter case; 0 for a name this program does not know,
// which no layout has.
[[nodiscard]] std::uint16_t locale_language_id(std::string_view locale);

// Equal neighbours merged: a, a, b → a, b; a, b, a stays as it is.
[[nodiscard]] std::vector<std::string> without_repeated_neighbours(std::vector<std::string> names);

}  // namespace mirevo::platform
