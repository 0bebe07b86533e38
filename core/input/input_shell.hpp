#pragma once
// What the input thread and the refusal notices need of the desktop program around them:
// the application state `App`, the windows, the texts, the toasts, telemetry and the
// recent-events log. The program implements these on its `App`; tests use recording fakes.
//
// Threads: PumpHost is called on the input thread only. RefusalHost is called on the input
// thread (the refusal callbacks run inside the injector's sends) and on the watcher thread,
// so every member must be safe to call from two threads at once. Implementations take each
// lock for one read or write and never hold one across an emit or a toast.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace mirevo {

class PumpHost {
public:
    virtual ~PumpHost() = default;

    // Whether `App` is registered yet. During the first moments of setup it is not, and the
    // pump then does without the pad-seen flag and the input monitor.
    [[nodiscard]] virtual bool app_registered() const = 0;
    // `App`'s input-monitor flag (set while the main window shows the input test).
    [[nodiscard]] virtual bool input_monitor_enabled() const = 0;
    // Sets `App`'s pad-seen flag as one atomic exchange; the value it had before.
    virtual bool exchange_pad_seen() = 0;
    // The UI event "changed" to every window; failures are the host's to ignore.
    virtual void emit_changed() = 0;
    // A UI event to the window "main" only; false when the emit failed (the pump ignores it).
    virtual bool emit_to_main(std::string_view event, const nlohmann::json& payload) = 0;
};

// A desktop notification, under the program's app id with `tag` as its tag.
struct Toast {
    std::string title;
    std::string body;
    std::optional<std::string> action;
    std::string tag;
    bool warning_picture = false;  // "warning.png" of the app-data folder, when it exists
    bool operator==(const Toast&) const = default;
};

// Placeholder values for translate(), in order: {"app", "Task Manager"} fills "{app}".
using TextValues = std::span<const std::pair<std::string, std::string>>;

class RefusalHost {
public:
    virtual ~RefusalHost() = default;

    // Whether `App` is registered; without it the refusal callbacks do (almost) nothing.
    [[nodiscard]] virtual bool app_registered() const = 0;

    // The server's record of the program that keeps input out (under its own lock).
    // An empty name counts as recorded.
    [[nodiscard]] virtual bool has_blocked_app() const = 0;
    virtual void set_blocked_app(std::optional<std::string> name) = 0;
    // Every connected phone is Bluetooth-bonded and shown as paired (so it can type over
    // Bluetooth meanwhile, and the toast waits).
    [[nodiscard]] virtual bool connected_phones_have_bt() const = 0;

    // `App`: the blocked program's name, the notice the view shows (kind and when it was
    // set), and the times of the notice kinds behind may_notify.
    virtual void set_blocked_program(std::optional<std::string> name) = 0;
    virtual void set_notice(std::string_view kind, std::chrono::steady_clock::time_point at) = 0;
    // Clears the notice only when it is of `kind`; other notices stay.
    virtual void clear_notice_of_kind(std::string_view kind) = 0;
    // True (and now recorded for `kind`) when `kind` was never recorded or 600 s or more ago.
    [[nodiscard]] virtual bool may_notify(std::string_view kind) = 0;
    // Forgets the recorded time of `kind`, so that the next may_notify passes.
    virtual void forget_notice_time(std::string_view kind) = 0;

    // The text of a message key in the current UI language, with English and then the key
    // itself as fallbacks; "{device}" is filled by translate itself.
    [[nodiscard]] virtual std::string translate(std::string_view key, TextValues values) const = 0;
    // Shown only while notifications are on; failures are not reported.
    virtual void show_toast(const Toast& toast) = 0;
    virtual void remove_toast(std::string_view tag) = 0;
    virtual void emit_changed() = 0;

    // Queues a telemetry event (skipped while telemetry is off); never fails.
    virtual void capture(std::string_view event, const nlohmann::json& properties) = 0;
    // One line of the recent-events log, stamped with the Unix time by the log.
    virtual void log_event(std::string_view line) = 0;
};

}  // namespace mirevo
