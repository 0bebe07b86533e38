#pragma once
// App: the program's one shared state object. Setup builds it once and stores it in the
// AppSlot that the shell manages; from then on every handler, command, task and worker
// thread reaches it through that slot. It is never replaced and lives until the process
// ends; nothing in it is persisted except through the settings files.
//
// Locks. The fixed parts need none. Every part that changes at run time is either an
// atomic flag or sits behind its own lock (Guarded), held only while that part is read or
// written: never across an event emission, a toast, a window or tray call, a wait, a
// Bluetooth scan, input injection, a network request or any other platform call. Where
// several are held together, they are taken in this order: sas_prompt, place, notice,
// blocked_app, bt_reconnecting (the view's order), and bt_reconnecting before the server's
// state lock. A lock whose holder was left by an exception is poisoned: every later lock()
// throws LockPoisoned, which ends the calling thread through its catch-all.
//
// No GTK here: the tray icon is the shell's type, known to App only by name, and the main
// window's state reaches other threads through two atomics that its window signals keep.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/autostart.hpp"
#include "app/state/bt_phone.hpp"
#include "app/state/settings_files.hpp"
#include "app/state/telemetry_sink.hpp"
#include "app/state/toasts.hpp"
#include "core/server/guarded.hpp"
#include "platform/clock.hpp"
#include "platform/notifications.hpp"

namespace mirevo {

class Server;
// The shell's tray icon (defined with the GTK shell). Whoever needs it takes App's tray
// lock, copies the pointer and releases the lock before calling the tray, on the main
// thread only.
class TrayIcon;

// The view shows a notice for this long after it was set.
inline constexpr std::chrono::seconds notice_shown_for{600};

// The refusal notice that the view shows: its kind ("input_blocked", "not_paired",
// "pairing_closed", "version_phone_older", ...) and when it was set.
struct Notice {
    std::string kind;
    SteadyInstant at;
    bool operator==(const Notice&) const = default;
};

// The tray icon's rectangle at the last click, in physical pixels.
struct TrayRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const TrayRect&) const = default;
};

// The pending code confirmation that the view shows.
struct SasPrompt {
    std::uint64_t request = 0;  // answered with answer_sas
    std::string name;           // the phone's name
    std::string model;
    std::string code;  // six digits in two groups of three, as the server formats it
    bool operator==(const SasPrompt&) const = default;
};

// What setup hands to App.
struct AppParts {
    std::string system_name;  // the computer's own name
    SettingsFiles files;      // the settings files of the app-data folder
    // "warning.png" once written; none when setup could not write it.
    std::optional<std::filesystem::path> toast_image;
    std::shared_ptr<platform::Notifier> notifier;
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<TelemetrySink> telemetry;
    std::shared_ptr<Server> server;
    std::shared_ptr<const Autostart> autostart;
    std::string place;             // from the "place" file: "tray" or "hidden"
    std::uint16_t port = 47820;    // the server's TCP port, for the view's addresses
};

struct App {
    explicit App(AppParts parts);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // --- Fixed at creation. ---------------------------------------------------------------
    const std::string system_name;
    // name_file, network_asked_file and place_file are files.name, files.network_asked and
    // files.place.
    const SettingsFiles files;
    const std::uint16_t port;
    const std::shared_ptr<platform::Clock> clock;  // monotonic instants of every part below
    const std::shared_ptr<Server> server;
    const std::shared_ptr<TelemetrySink> telemetry;
    const std::shared_ptr<const Autostart> autostart;
    // The toast settings, started_at, disconnect_times and notice_times.
    Toasts toasts;

    // --- Each behind its own lock. --------------------------------------------------------
    Guarded<std::optional<SasPrompt>> sas_prompt;
    Guarded<std::shared_ptr<TrayIcon>> tray;  // null until setup built the icon
    Guarded<std::string> place;               // "tray" or "hidden"
    Guarded<std::optional<Notice>> notice;
    Guarded<std::optional<TrayRect>> tray_rect;
    // When the flyout last hid because it lost the focus; taken by the next tray click.
    Guarded<std::optional<SteadyInstant>> flyout_hidden_at;
    // The elevated program that last refused input; once set, never cleared.
    Guarded<std::optional<std::string>> blocked_app;
    // None until the first successful Bluetooth scan.
    Guarded<std::optional<std::vector<BtPhone>>> bt_phones;
    // The Bluetooth entry being woken or reconnected.
    Guarded<std::optional<std::string>> bt_reconnecting;

    // --- Atomic flags. add_open and driver_busy are changed by exchange, whose old value
    // tells the writer whether it made the change. ------------------------------------------
    std::atomic<bool> add_open{false};       // the add-phone panel is open
    std::atomic<bool> input_monitor{false};  // the input test wants input events
    std::atomic<bool> pad_seen{false};       // a gamepad report that was not neutral arrived
    std::atomic<bool> network_asked{true};   // the network step is done
    std::atomic<bool> driver_busy{false};    // a gamepad driver change runs
    std::atomic<bool> closed_told{false};    // closing the settings window told where Mirevo went
    std::atomic<bool> windows_failure_told{false};  // the windows that cannot be built were told of

    // The main window's state, written only by its window signals on the main thread.
    std::atomic<bool> main_shown{false};
    std::atomic<bool> main_minimised{false};
};

// The main window is shown and not minimised. Any thread.
[[nodiscard]] bool main_window_visible(const App& app);

// Sets the notice to `kind`, now.
void set_notice(const App& app, std::string_view kind);
// Clears the notice when it is of `kind`; a notice of another kind stays.
void clear_notice_of_kind(const App& app, std::string_view kind);
// The notice while it is younger than notice_shown_for; none otherwise.
[[nodiscard]] std::optional<Notice> shown_notice(const App& app);
// The flyout's hide time, leaving none.
[[nodiscard]] std::optional<SteadyInstant> take_flyout_hidden_at(const App& app);

// The shell's managed App: empty until setup stores it, and never replaced afterwards.
// Threads that setup starts before App exists (the input thread, the unblocked watcher)
// ask get() at each use and skip their App work while it answers null. Any thread.
class AppSlot {
public:
    // Stores `app` when the slot is empty; otherwise drops it and answers false.
    bool store(std::shared_ptr<App> app);
    [[nodiscard]] std::shared_ptr<App> get() const;

private:
    std::atomic<std::shared_ptr<App>> app_;
};

}  // namespace mirevo
