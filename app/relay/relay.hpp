#pragma once
// The server-event relay: turns each event of the server's broadcast into what the desktop
// side shows and records: UI events for the two windows, the refusal notice and the
// code-confirmation prompt in App, toasts, telemetry events, lines of the recent-events
// log, a rebuilt tray, and two kinds of short-lived thread (the disconnect notice and the
// Bluetooth wake). It is the only receiver of the broadcast on the desktop side; the task
// that drives it is in relay_task.hpp.
//
// Threads: the handlers run on the runtime, one event at a time. Each part of App is
// locked only for its single read or write and released before emitting, toasting or
// calling the server; no lock is held across a wait. Failed emits, toasts and telemetry
// are ignored and never stop the relay.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/commands/command_services.hpp"
#include "core/server/server_event.hpp"

namespace mirevo {

class Server;

// The connected toast is held back this long after a session end of the same phone and
// after the program's start.
inline constexpr std::chrono::seconds connected_toast_quiet{60};

struct RelayThreads {
    // The delayed "disconnected" toast for this phone (notify_disconnected).
    std::function<void(std::string phone_id)> start_disconnect_notice;
    // The wake of a phone's Bluetooth link, with its Bluetooth name (empty when the phone
    // is not registered or has none) and the number of the session that asked.
    std::function<void(std::string bt_name, std::uint64_t session)> start_bluetooth_wake;
    // A phone's session began: the Bluetooth monitor at rest scans (none: nothing).
    std::function<void()> wake_bluetooth_monitor{};
};

// Threads that are started and let go (never joined), each catching what it throws. The
// Bluetooth wake does nothing until the Bluetooth subsystem is built.
[[nodiscard]] RelayThreads program_relay_threads(std::shared_ptr<App> app);

struct RelayServices {
    CommandServices commands;  // App, network, window events, shell (refresh_tray only), log
    RelayThreads threads;
};

// Adds "phone_distinct_id", "phone_os" and "phone_app_version" to the object, each only
// when its text is not empty.
void add_phone_properties(nlohmann::json& properties, std::string_view os, std::string_view app_version,
                          std::string_view distinct_id);

// One event, with every effect of its kind.
void relay_event(const RelayServices& services, const ServerEvent& event);

// The receiver fell behind and lost events: the tray is rebuilt, a shown code prompt
// whose confirmation the server no longer holds is dropped (its SasEnded may be among the
// lost), and "changed" makes every window read the whole view again. The lost events'
// telemetry, log lines, toasts and notices are not produced.
void relay_lag(const RelayServices& services);

// Whether the server still holds a code confirmation with this request number.
[[nodiscard]] bool sas_still_pending(const Server& server, std::uint64_t request);

}  // namespace mirevo
