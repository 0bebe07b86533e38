/*
 * Joins the shell's windows to App's state. Window signals enter through window_event_handler,
 * which refreshes App's flags of the main window and runs the rules of on_window_event on a
 * ProgramWindowHost; the free functions drive the windows directly for the rest of the program.
 * Windows and App may each be absent, so both are looked up at each call and their absence makes
 * the call do nothing or answer with a default.
 */
#include "app/shell/windows.hpp"

#include "app/shell/bluetooth_parts.hpp"
#include "app/shell/flyout_placement.hpp"
#include "app/shell/tray.hpp"
#include "app/state/toasts.hpp"
#include "app/text/language.hpp"
#include "app/shell/web_windows.hpp"
#include "app/shell/window_events.hpp"
#include "core/server/preset_link.hpp"
#include "core/server/pairing_window.hpp"
#include "core/server/server.hpp"

namespace mirevo {
namespace {

// The handler's view of the program: the windows, App's flags and the server.
class ProgramWindowHost final : public WindowEventHost {
public:
    // Holding the shared pointer keeps App alive for as long as this host; it is null when App
    // does not exist yet, which the methods below test for.
    explicit ProgramWindowHost(Shell& shell) : shell_(shell), app_(shell.app.get()) {}

    std::optional<bool> flyout_visible() override {
        WebWindows* windows = shell_.windows();
        return windows != nullptr ? windows->is_visible(flyout_window_label) : std::nullopt;
    }
    bool main_window_visible() override { return mirevo::main_window_visible(shell_); }
    void hide_window(std::string_view label) override {
        if (WebWindows* windows = shell_.windows()) windows->hide(label);
    }
    // App's clock comes first, so that the hide time is on the same clock as the rest of App; the
    // fallback value is never stored, since set_flyout_hidden_at drops it without App.
    std::chrono::steady_clock::time_point now() override {
        return app_ ? app_->clock->steady_now() : std::chrono::steady_clock::now();
    }
    void set_flyout_hidden_at(std::chrono::steady_clock::time_point at) override {
        if (app_) *app_->flyout_hidden_at.lock() = at;
    }
    void clear_add_open() override {
        if (app_) app_->add_open.store(false);
    }
    void clear_input_monitor() override {
        if (app_) app_->input_monitor.store(false);
    }
    void emit_input_hidden() override { (void)emit_ui_event(shell_.events(), UiEvent::input_hidden); }
    bool pairing_window_open() override { return app_ && mirevo::pairing_window_open(*app_->server); }
    void close_pairing_window() override {
        if (app_) mirevo::close_pairing_window(*app_->server);
    }
    void stop_preset_watches() override {
        if (app_) set_preset_watch(*app_->server, WatchChoice{});
    }
    // The exchange sets the flag and reads the old value in one step, so one close per run gets
    // past it. App is tested first, so a close without App does not use up the notice.
    void say_where_mirevo_went() override {
        if (!app_ || app_->closed_told.exchange(true)) return;
        // The tray is named only when the desktop has a tray host and the chosen place shows an
        // icon; if either fails, the text points to the menu.
        const bool in_tray = tray_host_present(*app_) && place_shows_icon(*app_->place.lock());
        show_toast(app_->toasts, translate("notify.closed.title"),
                   translate(in_tray ? "notify.closed.tray" : "notify.closed.menu"), std::nullopt,
                   ToastNotice{std::string("closed"), false});
    }

private:
    Shell& shell_;
    std::shared_ptr<App> app_;
};

// App's view of the main window, kept by its signals so that other threads can ask.
void mirror_main_state(Shell& shell) {
    // Without windows the flags keep their last values; with them, a query that fails is stored as
    // false.
    WebWindows* windows = shell.windows();
    const std::shared_ptr<App> app = shell.app.get();
    if (windows == nullptr || !app) return;
    app->main_shown.store(windows->is_visible(main_window_label).value_or(false));
    app->main_minimised.store(windows->is_minimised(main_window_label).value_or(false));
}

}  // namespace

void show_main_window(Shell& shell) {
    // Taken before windows_to_show, so that the time spent building the windows counts in the
    // first-draw figure.
    const auto asked = std::chrono::steady_clock::now();
    WebWindows* windows = shell.windows_to_show(main_window_label);
    if (windows == nullptr || !windows->exists(main_window_label)) return;
    // Must come before show: a window already visible has no first draw to time.
    if (!windows->is_visible(main_window_label).value_or(false)) windows->time_first_draw(main_window_label, asked);
    windows->unminimise(main_window_label);
    windows->show(main_window_label);
    windows->focus(main_window_label);
    // Done here without waiting for the window's signals, so that the flags are current for the
    // wake below.
    mirror_main_state(shell);
    // After App has seen it shown: the monitor's pass reads that.
    wake_bt_monitor();
}

void say_windows_cannot_open(Shell& shell, std::string_view cause) {
    const std::shared_ptr<App> app = shell.app.get();
    if (!app || app->windows_failure_told.exchange(true)) return;
    show_toast(app->toasts, translate("notify.module.title"),
               translate("notify.module.body") + "\n(" + std::string(cause) + ")", std::nullopt,
               ToastNotice{std::string("windows"), false});
}

void hide_flyout_window(Shell& shell) {
    if (WebWindows* windows = shell.windows()) windows->hide(flyout_window_label);
}

bool main_window_visible(Shell& shell) {
    const std::shared_ptr<App> app = shell.app.get();
    return app && mirevo::main_window_visible(*app);
}

// Gathers the geometry, lets place_flyout compute, and applies the size before the position. When
// the placement has no position, the flyout is resized where it stands.
void flyout_fit(Shell& shell, double height, std::optional<double> width) {
    WebWindows* windows = shell.windows();
    if (windows == nullptr || !windows->exists(flyout_window_label)) return;
    FlyoutGeometry geometry;
    geometry.scale = windows->scale_factor(flyout_window_label);
    if (const std::shared_ptr<App> app = shell.app.get()) geometry.tray_rect = *app->tray_rect.lock();
    geometry.current_monitor = windows->current_monitor(flyout_window_label);
    geometry.primary_monitor = windows->primary_monitor();
    // Without an icon rectangle the flyout goes to the primary monitor's corner, so the
    // monitor nearest to wherever it was last is not asked.
    if (!geometry.tray_rect) geometry.current_monitor.reset();
    const FlyoutPlacement placement = place_flyout(height, width, geometry);
    windows->set_size(flyout_window_label, placement.width, placement.height);
    if (placement.position) windows->set_position(flyout_window_label, placement.position->x, placement.position->y);
}

std::function<void(std::string_view, WindowEvent)> window_event_handler(Shell& shell) {
    // The shell is captured by reference, so it must outlive the returned handler.
    return [&shell](std::string_view label, WindowEvent event) {
        // Before the rules run, because they ask main_window_visible, which reads these flags. It
        // also precedes the return for Other, so that those events still refresh the flags.
        if (label == main_window_label) mirror_main_state(shell);
        if (event == WindowEvent::Other) return;
        ProgramWindowHost host(shell);
        (void)on_window_event(label, event, host);
        // Again afterwards, since the rules may just have hidden the window.
        if (label == main_window_label) mirror_main_state(shell);
    };
}

}  // namespace mirevo
