#pragma once
// The network watcher: a pass every 20 s (the first at once) that reports changes of the
// network profile and of VPN use to telemetry and the recent-events log, raises the toast
// for a public network (incoming connections from phones are blocked there) and withdraws
// it when the computer leaves that network. A pass reads the network again only when the
// system told of a change since the last read (platform::NetworkChanges); otherwise it
// weighs the last reading, so a quiet network costs a pass almost nothing.
//
// Threads: the watcher runs on its own thread. NetworkWatchHost is called only from it, but
// the host's state (the notice times, the toasts, the windows) is shared with other threads,
// so implementations take each lock for one read or write and hold none across an emit or a
// toast.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "app/network/adapters.hpp"
#include "platform/network_changes.hpp"

namespace mirevo {

inline constexpr std::chrono::seconds network_watch_interval{20};
inline constexpr std::string_view public_notice = "public";   // the notice kind and the toast's tag
inline constexpr std::string_view network_profile_event = "desktop_network_profile";

// A desktop notification with one button that opens `action_uri`.
struct NetworkToast {
    std::string title;
    std::string body;
    std::string action_label;
    std::string action_uri;
    std::string tag;
    bool sticky = false;  // stays until dismissed, with the warning picture
    bool operator==(const NetworkToast&) const = default;
};

// What the watcher needs of the program around it: `App`'s notice limits, the toasts,
// telemetry, the recent-events log, the texts and the windows.
class NetworkWatchHost {
public:
    virtual ~NetworkWatchHost() = default;

    // True (and now recorded for `kind`) when `kind` never toasted or did so 600 s or more ago.
    [[nodiscard]] virtual bool may_notify(std::string_view kind) = 0;
    // Forgets the recorded time of `kind`, so that the next may_notify passes.
    virtual void forget_notice_time(std::string_view kind) = 0;
    // Shown only while notifications are on; failures are not reported.
    virtual void show_toast(const NetworkToast& toast) = 0;
    virtual void remove_toast(std::string_view tag) = 0;
    // The UI event "changed" to every window; failures are ignored.
    virtual void emit_changed() = 0;
    // Queues a telemetry event (skipped while telemetry is off); never fails.
    virtual void capture(std::string_view event, const nlohmann::json& properties) = 0;
    // One line of the recent-events log.
    virtual void log_event(std::string_view line) = 0;
    // A key's text in the current language.
    [[nodiscard]] virtual std::string translate(std::string_view key) const = 0;
    // A broken invariant ended the watcher thread (the program's panic hook takes it).
    virtual void report_panic(std::exception_ptr error) = 0;
};

// What one pass leaves for the next.
struct NetworkWatchMemory {
    struct Reported {
        std::string profile;
        bool vpn = false;
        bool operator==(const Reported&) const = default;
    };
    std::optional<Reported> reported;  // none before the first pass
    bool was_public = false;
};

// What a pass reads of the network: the first adapter's profile ("none" without an adapter
// or its network) and medium, and whether the route runs through a virtual adapter.
struct NetworkReading {
    std::string profile;
    std::string medium;  // empty without a network
    bool vpn = false;
    bool route = false;  // the default route's local address was found
    bool operator==(const NetworkReading&) const = default;
};
// Whether a reading can only have come from queries that all answered: a network behind the
// first adapter and a route address. A failed query looks like no network or no route, and
// is read again at the next pass whatever the system tells.
[[nodiscard]] bool settled(const NetworkReading& reading);
[[nodiscard]] NetworkReading read_network(const NetworkStatus& status);

// One pass over a reading: the report when the profile or VPN use changed (and in the first
// pass), the toast on entering a public network and its withdrawal on leaving it.
void network_watch_pass(const NetworkReading& reading, NetworkWatchHost& host, NetworkWatchMemory& memory);
// The same over a fresh reading.
void network_watch_pass(const NetworkStatus& status, NetworkWatchHost& host, NetworkWatchMemory& memory);

// The time between passes, so that tests can step it by hand.
class PassTimer {
public:
    virtual ~PassTimer() = default;
    [[nodiscard]] virtual std::chrono::steady_clock::time_point now() const = 0;
    // Blocks until `deadline` or until a stop is requested; false when stopped.
    [[nodiscard]] virtual bool wait_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline) = 0;
};

// Waits on the system's steady clock.
[[nodiscard]] std::shared_ptr<PassTimer> system_pass_timer();

// The watcher thread's body: passes every `interval` from the first, at once, until `stop`;
// each reads the network when `changes` says so (always the first) or the last reading is not
// settled, else reuses the last reading. An exception out of a pass ends the thread only, through host.report_panic.
void watch_network_profile(std::stop_token stop, const NetworkStatus& status, NetworkWatchHost& host,
                           PassTimer& timer, std::chrono::steady_clock::duration interval,
                           platform::NetworkChanges& changes);

// Owns the watcher thread: started by the constructor, stopped and joined by the destructor.
class NetworkWatcher {
public:
    NetworkWatcher(NetworkStatus status, std::shared_ptr<NetworkWatchHost> host,
                   std::shared_ptr<platform::NetworkChanges> changes,
                   std::shared_ptr<PassTimer> timer = system_pass_timer(),
                   std::chrono::steady_clock::duration interval = network_watch_interval);
    NetworkWatcher(const NetworkWatcher&) = delete;
    NetworkWatcher& operator=(const NetworkWatcher&) = delete;
    ~NetworkWatcher();

private:
    NetworkStatus status_;
    std::shared_ptr<NetworkWatchHost> host_;
    std::shared_ptr<platform::NetworkChanges> changes_;
    std::shared_ptr<PassTimer> timer_;
    std::jthread thread_;  // last: stopped and joined before the members it uses go
};

}  // namespace mirevo
