/*
 * Turns window events into calls on the host passed in and keeps no state of its own.
 * on_window_event picks the rules by label, lets them act, then tells the caller whether the
 * toolkit's own handling may go on.
 */
#include "app/shell/window_events.hpp"

namespace mirevo {
namespace {

void flyout_event(WindowEvent event, WindowEventHost& host) {
    switch (event) {
        case WindowEvent::CloseRequested:
            host.hide_window(flyout_window_label);
            break;
        // Visibility is asked before the hide below, so that a flyout already hidden keeps its
        // earlier hide time; a failed query counts as hidden.
        case WindowEvent::FocusLost:
            // The hide time lets the click that took the focus away leave the flyout hidden.
            if (host.flyout_visible().value_or(false)) host.set_flyout_hidden_at(host.now());
            host.hide_window(flyout_window_label);
            break;
        case WindowEvent::Resized:
        case WindowEvent::Other:
            break;
    }
}

void main_event(std::string_view label, WindowEvent event, WindowEventHost& host) {
    switch (event) {
        case WindowEvent::CloseRequested:
            host.clear_add_open();
            host.clear_input_monitor();
            host.emit_input_hidden();
            host.close_pairing_window();
            host.stop_preset_watches();
            host.hide_window(label);
            host.say_where_mirevo_went();
            break;
        case WindowEvent::Resized:
        case WindowEvent::FocusLost:
            // Neither event says whether the window is gone, so its state decides: one still on
            // show keeps its input test and pairing.
            if (host.main_window_visible()) break;
            host.clear_input_monitor();
            host.emit_input_hidden();
            if (host.pairing_window_open()) host.close_pairing_window();
            break;
        case WindowEvent::Other:
            break;
    }
}

}  // namespace

CloseDecision on_window_event(std::string_view label, WindowEvent event, WindowEventHost& host) {
    if (label == flyout_window_label) {
        flyout_event(event, host);
    } else {
        main_event(label, event, host);
    }
    return event == WindowEvent::CloseRequested ? CloseDecision::Prevent : CloseDecision::Allow;
}

// Presence counts, not the value: code 0 is let through, and only nullopt begins the quit.
ExitDecision on_exit_requested(std::optional<int> code) noexcept {
    return code ? ExitDecision::LetThrough : ExitDecision::BeginQuit;
}

}  // namespace mirevo
