#pragma once
// The tray icon itself: a StatusNotifier item where the desktop has a host for one, with the
// indicator library's own fallback to an XEmbed status icon where it has none. It shows one
// of the two images, a tooltip and the context menu built from a TrayMenuModel, and reports
// clicks and menu choices.
//
// Where the flyout opens from: the status icon's left click, with the icon's rectangle;
// with a StatusNotifier host, the item's secondary activation (a middle click), without one.
//
// Threads: the event-loop thread only, handlers included.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/tray_click.hpp"
#include "app/shell/tray_menu.hpp"

namespace mirevo {

struct TrayHandlers {
    // A click on the icon, with its rectangle when the tray tells it.
    std::function<void(const TrayClick& click, std::optional<TrayRect> rect, RectUnits units)> on_click;
    // The id of a chosen menu item.
    std::function<void(std::string_view id)> on_menu;
};

class TrayIcon {
public:
    // `icon_folder` receives the two images as files, for trays that load them by name.
    [[nodiscard]] static std::expected<std::shared_ptr<TrayIcon>, std::string> create(
        std::string_view id, const std::filesystem::path& icon_folder, TrayImage image, const std::string& tooltip,
        const TrayMenuModel& menu, TrayHandlers handlers);
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;
    ~TrayIcon();

    // Replaces the whole menu.
    [[nodiscard]] std::expected<void, std::string> set_menu(const TrayMenuModel& menu);
    [[nodiscard]] std::expected<void, std::string> set_image(TrayImage image);
    [[nodiscard]] std::expected<void, std::string> set_tooltip(const std::string& tooltip);
    [[nodiscard]] std::expected<void, std::string> set_visible(bool visible);

    // Whether the desktop shows the icon somewhere: a StatusNotifier host is registered with
    // the session bus's watcher, or, where there is no watcher, the status icon sits in an
    // XEmbed tray. False on a desktop without either (stock GNOME without its AppIndicator
    // extension), where the window is reached from the application menu instead.
    [[nodiscard]] bool host_present() const;

    struct Impl;

private:
    explicit TrayIcon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// What the icon's GTK and D-Bus callbacks call: the handler, if any, with the click or the
// chosen item's id. A handler that throws is reported like a failed thread body (standard
// error and the crash reports) and goes no further: nothing may be thrown through GLib.
void deliver_tray_click(const TrayHandlers& handlers, const TrayClick& click, std::optional<TrayRect> rect,
                        RectUnits units) noexcept;
void deliver_tray_menu(const TrayHandlers& handlers, std::string_view id) noexcept;

// The menu label as the toolkit's mnemonic text: underscores doubled (they would mark an
// access key) after toolkit_label.
[[nodiscard]] std::string mnemonic_label(std::string_view label);

}  // namespace mirevo
