#pragma once
// What the command bodies and the server-event relay ask of the desktop shell: the tray,
// the two windows and the quit. The shell implements it over GTK; tests record the calls.
//
// Threads: refresh_tray may be called from any thread (it only posts the rebuild to the
// event loop). Every other operation is called on the event-loop thread only, from the
// command bodies, and does its work before it returns. Callers hold no lock of App across
// any of them.
#include <expected>
#include <string>
#include <string_view>

namespace mirevo {

class DesktopShell {
public:
    virtual ~DesktopShell() = default;

    // Posts one full rebuild of the tray menu, icon and tooltip; a failure to post is ignored.
    virtual void refresh_tray() = 0;

    // When the window "main" exists: unminimise, show and focus it; errors are ignored.
    // The main window's visible state (App::main_shown and main_minimised) must be true
    // when this returns, because the add panel opens right after it and pairing may only
    // open while the window is visible.
    virtual void show_main_window() = 0;
    // When the window "flyout" exists, hides it; errors are ignored.
    virtual void hide_flyout_window() = 0;

    // Shows the tray icon for "tray" and hides it for any other place; the tray's error
    // text when that failed. Without a tray icon it succeeds and does nothing.
    [[nodiscard]] virtual std::expected<void, std::string> apply_icon_place(std::string_view place) = 0;

    // Sizes and places the flyout for content of this size (logical pixels) by the
    // flyout placement rule; nothing when the flyout does not exist.
    virtual void fit_flyout(double height, double width) = 0;

    // Starts the quit sequence on the blocking pool and returns at once.
    virtual void begin_quit() = 0;
};

}  // namespace mirevo
