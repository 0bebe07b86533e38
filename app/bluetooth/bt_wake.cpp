#include "app/bluetooth/bt_wake.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/bluetooth/bt_identifiers.hpp"
#include "app/bluetooth/bt_list.hpp"
#include "app/bluetooth/bt_match.hpp"
#include "app/commands/desktop_shell.hpp"
#include "app/commands/ui_events.hpp"
#include "app/state/app.hpp"
#include "app/state/panic_hook.hpp"
#include "app/state/recent_events.hpp"
#include "core/server/registry.hpp"

namespace mirevo {
namespace {

using Clock = std::chrono::steady_clock;

// Clears the claim, refreshes the tray and emits "changed" when it goes, however its scope
// is left.
class ClaimRelease {
public:
    explicit ClaimRelease(const BtWakeServices& services) : services_(services) {}
    ClaimRelease(const ClaimRelease&) = delete;
    ClaimRelease& operator=(const ClaimRelease&) = delete;
    ~ClaimRelease() {
        try {
            services_.app->bt_reconnecting.lock()->reset();
        } catch (...) {
            // A poisoned lock has already ended whoever broke it; nothing more to clear.
        }
        try {
            if (services_.shell) services_.shell->refresh_tray();
            (void)emit_changed(*services_.events);
        } catch (...) {
        }
    }

private:
    const BtWakeServices& services_;
};

// The scan that ends a wake or reconnect: its list replaces App's; one that BlueZ did not
// answer leaves it.
void rescan(const BtWakeServices& services) {
    (void)store_bt_listing(*services.app, services.scanner->listing(bonded_phone_bt_names(*services.app->server)));
}

std::chrono::milliseconds bound_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(1), platform::bluez_adapter_bound);
}

void start_detached(const char* name, std::function<void()> body) {
    start_named_thread(name, [name, body = std::move(body)] {
        try {
            body();
        } catch (...) {
            // Past the unwinding: the claim is released before the report is made.
            report_panic(name, std::current_exception());
        }
    }).detach();
}

void start(const BtWakeServices& services, const char* name, std::function<void()> body) {
    if (services.start_thread) {
        services.start_thread(name, std::move(body));
    } else {
        start_detached(name, std::move(body));
    }
}

}  // namespace

std::expected<bool, std::string> wake_bt_device(platform::BluetoothDevices& devices, std::string_view address,
                                                const WakeTiming& timing) {
    const auto deadline = Clock::now() + timing.deadline;
    const std::optional<std::string> wanted = parse_bt_address(address);
    if (!wanted) return std::unexpected("\"" + std::string(address) + "\" is not a Bluetooth address");
    auto objects = devices.managed_objects(bound_until(deadline));
    if (!objects) return std::unexpected("Bluetooth did not answer: " + objects.error().message);
    const platform::BluezDevice* device = nullptr;
    for (const platform::BluezDevice& candidate : objects->devices) {
        if (parse_bt_address(candidate.address) != wanted) continue;
        // A paired object of the address is the one to wake when there are several.
        if (device == nullptr || (!device->paired && candidate.paired)) device = &candidate;
    }
    if (device == nullptr) return std::unexpected("No Bluetooth device has the address " + *wanted);

    std::unique_ptr<platform::PendingConnect> connecting;
    Clock::time_point last_start;
    bool connected = device->connected;
    while (true) {
        if (connected) {
            std::this_thread::sleep_for(timing.hold);
            return true;
        }
        if (Clock::now() >= deadline) return false;
        // A Connect that ended with the link still down is started again, not at once.
        const bool ended = !connecting || connecting->ended();
        if (ended && (!connecting || Clock::now() - last_start >= timing.retry)) {
            connecting.reset();
            connecting = devices.connect_device(device->path);
            last_start = Clock::now();
        }
        std::this_thread::sleep_until(std::min(Clock::now() + timing.poll, deadline));
        if (Clock::now() >= deadline) return false;
        // A failed read counts as not connected yet.
        connected = devices.device_connected(device->path, bound_until(deadline)).value_or(false);
    }
}

void wake_bt_phone(const BtWakeServices& services, std::uint64_t session, const std::string& bt_name) {
    App& app = *services.app;
    Server& server = *app.server;
    if (!session_is_current(server, session)) return;
    const auto entries = services.scanner->scan(bonded_phone_bt_names(server));
    if (!entries) return;
    const BtPhone* entry = matched_bt_device(*entries, phone_bt_names(server), bt_name);
    if (entry == nullptr || !entry->le) return;
    const std::string address = *entry->le;
    {
        auto mark = app.bt_reconnecting.lock();
        // The claim, taken only for a session that is current at this moment.
        if (*mark || !session_is_current(server, session)) return;
        *mark = address;
    }
    ClaimRelease release(services);
    services.log->log_event("bt:wake");
    const auto linked = wake_bt_device(services.scanner->devices(), address, services.timing);
    app.telemetry->capture("desktop_bt_wake", nlohmann::json{{"linked", linked.value_or(false)}});
    rescan(services);
}

void reconnect_bt_phone(const BtWakeServices& services, const std::string& address) {
    ClaimRelease release(services);
    (void)wake_bt_device(services.scanner->devices(), address, services.timing);
    rescan(services);
}

std::function<void(std::string, std::uint64_t)> bt_wake_starter(BtWakeServices services) {
    return [services = std::move(services)](std::string bt_name, std::uint64_t session) {
        // A request that finds the claim taken is dropped before any thread starts.
        if (*services.app->bt_reconnecting.lock()) return;
        try {
            start(services, "mv-bt-wake", [services, bt_name = std::move(bt_name), session] {
                wake_bt_phone(services, session, bt_name);
            });
        } catch (const std::system_error&) {
            // No thread, no claim taken: the request is dropped.
        }
    };
}

std::function<void(std::shared_ptr<App>, std::string)> bt_reconnect_starter(BtWakeServices services) {
    return [services = std::move(services)](std::shared_ptr<App>, std::string address) {
        try {
            start(services, "mv-bt-reconnect", [services, address = std::move(address)] {
                reconnect_bt_phone(services, address);
            });
        } catch (const std::system_error&) {
            ClaimRelease release(services);
        }
    };
}

}  // namespace mirevo
