#pragma once
// The tray as the program uses it: building the icon at setup, keeping its menu, image and
// tooltip current, showing or hiding it for the icon place, and the two handlers of clicks
// and menu choices.
//
// Threads: the event-loop thread, except refresh_tray (any thread).
#include <expected>
#include <string>
#include <string_view>

#include "app/shell/shell.hpp"
#include "app/shell/tray_click.hpp"
#include "app/shell/tray_menu.hpp"

namespace mirevo {

// The icon "main" with the waiting image and tooltip and the menu of no connected phone,
// stored in App. An error when the menu, the image or the icon cannot be built.
[[nodiscard]] std::expected<void, std::string> build_tray(Shell& shell);

// The menu model from the current registry, connected phones, PC name and Bluetooth list.
[[nodiscard]] TrayMenuModel current_tray_menu(Shell& shell, const std::vector<std::string>& connected_ids);

// Rebuilds menu, image and tooltip from the current state; every tray failure is ignored,
// each step runs even when the one before failed. Nothing without an icon.
void update_tray(Shell& shell);
// Posts update_tray to the event loop; any thread.
void refresh_tray(Shell& shell);

// Visible for "tray", "both" and "menubar", hidden for anything else; success without an icon.
[[nodiscard]] std::expected<void, std::string> apply_icon_place(Shell& shell, std::string_view place);
[[nodiscard]] bool place_shows_icon(std::string_view place) noexcept;

// Whether the desktop shows the tray icon anywhere (TrayIcon::host_present); false before
// the icon is built. The event-loop thread.
[[nodiscard]] bool tray_host_present(const App& app);

void on_tray_icon_event(Shell& shell, const TrayClick& click, std::optional<TrayRect> rect, RectUnits units);
void on_tray_menu_event(Shell& shell, std::string_view id);

}  // namespace mirevo
