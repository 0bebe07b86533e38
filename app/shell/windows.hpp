#pragma once
// The operations on the two windows that the rest of the program uses, and the window-event
// handler that joins the toolkit's window signals to the rules of window_events.hpp.
//
// Threads: the event-loop thread, except main_window_visible (App's atomics, any thread).
#include <functional>
#include <optional>
#include <string_view>

#include "app/shell/shell.hpp"
#include "app/shell/window_events.hpp"

namespace mirevo {

// Unminimises "main", shows it and gives it the focus, in this order, building the windows
// first when the web engine is at rest; nothing without them.
void show_main_window(Shell& shell);
// Hides "flyout"; nothing without it.
void hide_flyout_window(Shell& shell);
// "main" exists, is visible and not minimised, as the window signals last left App's
// flags; false before App exists. Any thread.
[[nodiscard]] bool main_window_visible(Shell& shell);

// The windows cannot be built (their module is missing or broken): tells the user once per
// run, with a notification that names the cause and the way out (reinstalling); the tray
// and its menu go on working without them. Nothing before App exists.
void say_windows_cannot_open(Shell& shell, std::string_view cause);

// The command flyout_fit: sizes the flyout to its content (logical pixels) and places it at
// the tray icon (see place_flyout). Answers nothing; failures are ignored.
void flyout_fit(Shell& shell, double height, std::optional<double> width);

// What the windows' signals go to: on_window_event with the program's host, keeping App's
// flags of the main window in step.
[[nodiscard]] std::function<void(std::string_view label, WindowEvent event)> window_event_handler(Shell& shell);

}  // namespace mirevo
