#pragma once
// What the tray shows, worked out without a tray: the context menu as a plain model, the
// order of the phones in it, the icon image and the tooltip. The tray code turns the model
// into real menu items; everything it decides is here, so that the rules can be tested
// without a tray host.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/text/language.hpp"
#include "core/store/phone.hpp"

namespace mirevo {

// The menu ids that the menu handler acts on.
inline constexpr std::string_view tray_id_home = "home";
inline constexpr std::string_view tray_id_add = "add";
inline constexpr std::string_view tray_id_settings = "settings";
inline constexpr std::string_view tray_id_quit = "quit";
inline constexpr std::string_view tray_id_disconnect_prefix = "disconnect:";

struct TrayMenuEntry {
    enum class Kind { Item, Submenu, Separator };
    Kind kind = Kind::Item;
    std::string id;     // items only; empty for a disabled text line
    std::string label;  // already safe for a menu label ("&" doubled)
    bool enabled = true;
    std::vector<TrayMenuEntry> children;  // submenus only
    bool operator==(const TrayMenuEntry&) const = default;
};
using TrayMenuModel = std::vector<TrayMenuEntry>;

// The text of a message key with its placeholder values: translate() in the program.
using TextLookup = std::function<std::string(std::string_view key, std::span<const TextValue> values)>;
[[nodiscard]] TextLookup program_texts();

// Whether the phone, though not connected over Wi-Fi, has a Bluetooth link that is
// connected and serves input (a usable entry of the Bluetooth list carries its name).
using BluetoothInputTest = std::function<bool(const Phone& phone)>;

// What the menu is built from; copies taken by the caller without holding any lock.
struct TrayState {
    std::vector<Phone> phones;               // the registry, in registry order
    std::vector<std::string> connected_ids;  // phones with a live session (Wi-Fi)
    std::string pc_name;                     // the name that phones see
};

// Text safe for a menu label: every character below U+0020 and from U+007F to U+009F
// becomes one blank, then every "&" becomes "&&" (no accelerator underline).
[[nodiscard]] std::string menu_label(std::string_view text);

// The menu label as the toolkit's own label text: "&&" shows one "&", a lone "&" (an
// accelerator mark of the label's original form) shows nothing.
[[nodiscard]] std::string toolkit_label(std::string_view label);

// The order of the phones in the menu, as a stable sort: phones connected over Wi-Fi or
// over a Bluetooth link that serves input first; then the one seen last first; then by
// the name lower-cased by the Unicode rules, byte by byte.
[[nodiscard]] std::vector<Phone> sort_tray_phones(std::vector<Phone> phones,
                                                  std::span<const std::string> connected_ids,
                                                  const BluetoothInputTest& bluetooth_input);

// The whole menu: title line, one submenu per phone, then add, settings and quit.
[[nodiscard]] TrayMenuModel build_tray_menu_model(const TrayState& state, const BluetoothInputTest& bluetooth_input,
                                                  const TextLookup& texts);

enum class TrayImage { Waiting, Connected };

struct TrayLook {
    TrayImage image = TrayImage::Waiting;
    std::string tooltip;
    bool operator==(const TrayLook&) const = default;
};

// The image and the tooltip: the connected phones' names as stored, seen last first,
// joined by ", " (a stable order for equal times).
[[nodiscard]] TrayLook tray_look(const TrayState& state, const TextLookup& texts);

}  // namespace mirevo
