/*
 * Keeps the tray icon in step with the phones and turns clicks on it into actions. build_tray
 * creates the icon and stores it in App; update_tray later replaces its menu, image and tooltip
 * from one snapshot of the server. refresh_tray posts that work to the event loop, so other
 * threads can ask for it. Clicks come back through the two handlers: one shows or hides the
 * flyout, the other acts on the chosen menu id.
 */
#include "app/shell/tray.hpp"

#include <algorithm>

#include "app/shell/bluetooth_parts.hpp"
#include "app/shell/quit.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/tray_icon.hpp"
#include "app/shell/web_windows.hpp"
#include "app/shell/windows.hpp"
#include "app/state/config.hpp"
#include "core/server/registry.hpp"
#include "core/server/server.hpp"

namespace mirevo {
namespace {

// Copies the pointer out, so the lock is not held while the icon is used and the icon cannot go
// away meanwhile. Null until build_tray has stored one.
std::shared_ptr<TrayIcon> tray_of(const App& app) { return *app.tray.lock(); }

TrayState tray_state(const App& app, std::vector<std::string> connected_ids) {
    return TrayState{phones_snapshot(*app.server), std::move(connected_ids), pc_name(*app.server)};
}

// One copy of the Bluetooth list for the whole build: the sort and the labels agree.
BluetoothInputTest bluetooth_test(Shell& shell, const TrayState& state) {
    // The hook may be unset, as in stand_in_hooks; the menu is then built with an empty test.
    if (!shell.hooks.bluetooth_input) return {};
    return shell.hooks.bluetooth_input(shell, state.phones);
}

// Without a runtime folder the icons go to the system's temporary folder, so the tray can still be
// built.
std::filesystem::path icon_folder() {
    auto runtime = default_runtime_folder();
    const std::filesystem::path base = runtime ? *runtime : std::filesystem::temp_directory_path();
    return base / (std::string(config::identifier) + ".icons");
}

}  // namespace

TrayMenuModel current_tray_menu(Shell& shell, const std::vector<std::string>& connected_ids) {
    const std::shared_ptr<App> app = shell.app.get();
    if (!app) return {};
    const TrayState state = tray_state(*app, connected_ids);
    return build_tray_menu_model(state, bluetooth_test(shell, state), program_texts());
}

// Starts with the waiting image and no connected phones; a later update_tray brings in the real
// state. The handlers hold the shell by reference, so it must outlive the icon.
std::expected<void, std::string> build_tray(Shell& shell) {
    const std::shared_ptr<App> app = shell.app.get();
    if (!app) return std::unexpected("the tray needs the application state");
    TrayHandlers handlers;
    handlers.on_click = [&shell](const TrayClick& click, std::optional<TrayRect> rect, RectUnits units) {
        on_tray_icon_event(shell, click, rect, units);
    };
    handlers.on_menu = [&shell](std::string_view id) { on_tray_menu_event(shell, id); };
    auto icon = TrayIcon::create("main", icon_folder(), TrayImage::Waiting, translate("tray.tip.waiting"),
                                 current_tray_menu(shell, {}), std::move(handlers));
    if (!icon) return std::unexpected("tray icon: " + icon.error());
    *app->tray.lock() = *icon;
    return {};
}

void update_tray(Shell& shell) {
    const std::shared_ptr<App> app = shell.app.get();
    if (!app) return;
    const std::shared_ptr<TrayIcon> icon = tray_of(*app);
    if (!icon) return;
    // The ids are read once and serve both the look and the menu, so the two cannot disagree about
    // who is connected.
    const std::vector<std::string> connected = connected_phone_ids(*app->server);
    const TrayState state = tray_state(*app, connected);
    const TrayLook look = tray_look(state, program_texts());
    (void)icon->set_menu(build_tray_menu_model(state, bluetooth_test(shell, state), program_texts()));
    (void)icon->set_image(look.image);
    (void)icon->set_tooltip(look.tooltip);
}

void refresh_tray(Shell& shell) {
    shell.post_to_main([&shell] { update_tray(shell); });
}

// An unknown place hides the icon.
bool place_shows_icon(std::string_view place) noexcept {
    return place == "tray" || place == "both" || place == "menubar";
}

// No application state or no icon counts as success, as there is nothing to show or hide.
std::expected<void, std::string> apply_icon_place(Shell& shell, std::string_view place) {
    const std::shared_ptr<App> app = shell.app.get();
    if (!app) return {};
    const std::shared_ptr<TrayIcon> icon = tray_of(*app);
    if (!icon) return {};
    wake_bt_monitor();
    return icon->set_visible(place_shows_icon(place));
}

bool tray_host_present(const App& app) {
    const std::shared_ptr<TrayIcon> icon = tray_of(app);
    return icon != nullptr && icon->host_present();
}

void on_tray_icon_event(Shell& shell, const TrayClick& click, std::optional<TrayRect> rect, RectUnits units) {
    WebWindows* windows = shell.windows();
    const std::shared_ptr<App> app = shell.app.get();
    if (!app) return;
    // A StatusNotifier host's middle click carries no rectangle; it opens the flyout as a
    // left click does, which the rule below knows.
    TrayClick as_left = click;
    if (click.button == TrayButton::Middle && !rect) as_left.button = TrayButton::Left;
    // At rest the flyout is not built; it is on the first show.
    const bool exists = windows == nullptr || windows->exists(flyout_window_label);
    // No windows, or a query that fails, counts as not visible.
    const bool visible = windows != nullptr && windows->is_visible(flyout_window_label).value_or(false);
    // The time the flyout was hidden is passed as a function, so it is taken only if the rule asks
    // for it.
    const TrayClickAction action = decide_tray_click(
        as_left, exists, visible, [&] { return take_flyout_hidden_at(*app); }, app->clock->steady_now());
    switch (action) {
        case TrayClickAction::Ignore:
            return;
        case TrayClickAction::HideFlyout:
            windows->hide(flyout_window_label);
            return;
        case TrayClickAction::ShowFlyout: {
            // Read before the windows are built, so the measured time to the first draw includes
            // building them.
            const auto clicked = std::chrono::steady_clock::now();
            windows = shell.windows_to_show(flyout_window_label);
            // The pointer from above may have been null with the engine at rest, so it was fetched
            // anew; if building failed, the click has no effect.
            if (windows == nullptr || !windows->exists(flyout_window_label)) return;
            std::optional<TrayRect> physical;
            // Converted only now, because the scale factor comes from the flyout's window, which
            // must exist. A click without a rectangle clears the stored one.
            if (rect) physical = physical_tray_rect(*rect, units, windows->scale_factor(flyout_window_label));
            *app->tray_rect.lock() = physical;
            (void)emit_ui_event(shell.events(), UiEvent::flyout_shown);
            windows->time_first_draw(flyout_window_label, clicked);
            windows->show(flyout_window_label);
            windows->focus(flyout_window_label);
            wake_bt_monitor();
            return;
        }
    }
}

// Ids matching no branch do nothing.
void on_tray_menu_event(Shell& shell, std::string_view id) {
    const std::shared_ptr<App> app = shell.app.get();
    if (!app) return;
    // What follows the prefix names the phone to disconnect.
    if (id.starts_with(tray_id_disconnect_prefix)) {
        disconnect_by_host(*app->server, id.substr(tray_id_disconnect_prefix.size()));
    } else if (id == tray_id_quit) {
        begin_quit(shell);
    } else if (id == tray_id_home || id == tray_id_settings) {
        // Closes the add panel before the main window appears, so the window comes up without it.
        // The check is needed because calling an empty std::function throws.
        if (shell.hooks.apply_add_open) shell.hooks.apply_add_open(shell, false);
        show_main_window(shell);
        (void)emit_navigate(shell.events(), "phones");
    } else if (id == tray_id_add) {
        // Shown first: pairing may only open while the main window is visible.
        show_main_window(shell);
        (void)emit_navigate(shell.events(), "phones");
        if (shell.hooks.apply_add_open) shell.hooks.apply_add_open(shell, true);
    }
}

}  // namespace mirevo
