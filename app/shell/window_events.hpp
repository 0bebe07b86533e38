#pragma once
// What the two windows do on their events, and what an exit request does, apart from the
// toolkit: closing only hides, a hidden or minimised settings window stops the input test
// and pairing, and the flyout hides as soon as it loses the focus.
//
// Runs on the event-loop thread.
#include <chrono>
#include <optional>
#include <string_view>

namespace mirevo {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view flyout_window_label = "flyout";

enum class WindowEvent { CloseRequested, FocusLost, Resized, Other };

// What the handler needs of the windows, `App` and the server.
class WindowEventHost {
public:
    virtual ~WindowEventHost() = default;
    // None when the query fails.
    [[nodiscard]] virtual std::optional<bool> flyout_visible() = 0;
    // True only when "main" exists, is visible and is not minimised.
    [[nodiscard]] virtual bool main_window_visible() = 0;
    virtual void hide_window(std::string_view label) = 0;
    [[nodiscard]] virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void set_flyout_hidden_at(std::chrono::steady_clock::time_point at) = 0;
    virtual void clear_add_open() = 0;
    virtual void clear_input_monitor() = 0;
    // "input-hidden" without payload to every window; a failure is ignored.
    virtual void emit_input_hidden() = 0;
    [[nodiscard]] virtual bool pairing_window_open() = 0;
    virtual void close_pairing_window() = 0;
    // Every session stops watching a preset.
    virtual void stop_preset_watches() = 0;
    // After the settings window was closed: tells, the first time in this run, that Mirevo
    // still runs and where it is found again (the tray icon, or the application menu where
    // the desktop shows no tray icon).
    virtual void say_where_mirevo_went() = 0;
};

enum class CloseDecision { Allow, Prevent };

// The handler of both windows; the label decides ("flyout", or anything else for the
// settings window). A close request is always prevented and turned into hiding.
CloseDecision on_window_event(std::string_view label, WindowEvent event, WindowEventHost& host);

enum class ExitDecision {
    LetThrough,  // an exit request with a code: the loop ends
    BeginQuit,   // prevented; the quit sequence runs and asks again with code 0
};

// An exit request without a code (a signal, the end of the session) goes to the quit
// sequence; one with a code (the quit sequence's own) ends the loop.
[[nodiscard]] ExitDecision on_exit_requested(std::optional<int> code) noexcept;

}  // namespace mirevo
