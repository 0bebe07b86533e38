#include "app/network/network_watcher.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/network/medium_settings.hpp"
#include "platform/named_thread.hpp"

namespace mirevo {

NetworkReading read_network(const NetworkStatus& status) {
    const auto adapters = status.list_adapters();
    const auto network = adapters.empty() ? std::nullopt : status.adapter_network(adapters.front());
    // A virtual adapter holding the route address means traffic leaves through a VPN; a
    // real adapter with the same address does not outweigh it.
    const auto route = status.route_local_address();
    const bool vpn = route && std::ranges::any_of(adapters, [&](const Adapter& a) {
                         return a.address == *route && is_virtual_adapter(a);
                     });
    return NetworkReading{.profile = network ? network->profile : "none",
                          .medium = network ? network->medium : "",
                          .vpn = vpn,
                          .route = route.has_value()};
}

bool settled(const NetworkReading& reading) { return reading.profile != "none" && reading.route; }

void network_watch_pass(const NetworkStatus& status, NetworkWatchHost& host, NetworkWatchMemory& memory) {
    network_watch_pass(read_network(status), host, memory);
}

void network_watch_pass(const NetworkReading& reading, NetworkWatchHost& host, NetworkWatchMemory& memory) {
    const std::string& profile = reading.profile;
    const bool vpn = reading.vpn;
    const bool is_public = profile == "public";

    const NetworkWatchMemory::Reported now{profile, vpn};
    if (memory.reported != now) {
        host.capture(network_profile_event, nlohmann::json{{"profile", profile}, {"vpn", vpn}});
        host.log_event("network:" + profile + (vpn ? "+vpn" : ""));
        memory.reported = now;
    }

    if (is_public && !memory.was_public) {
        if (host.may_notify(public_notice)) {
            host.show_toast(NetworkToast{.title = host.translate("notify.public.title"),
                                         .body = host.translate("notify.public.body"),
                                         .action_label = host.translate("notify.public.action"),
                                         .action_uri = std::string(medium_settings_uri(reading.medium)),
                                         .tag = std::string(public_notice),
                                         .sticky = true});
        }
        host.emit_changed();
    } else if (!is_public && memory.was_public) {
        // Forgetting the kind lets a return to a public network toast again at once.
        host.forget_notice_time(public_notice);
        host.remove_toast(public_notice);
        host.emit_changed();
    }
    memory.was_public = is_public;
}

namespace {

class SystemPassTimer final : public PassTimer {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }

    bool wait_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline) override {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The predicate never holds: the wait ends at the deadline or at a stop request.
        (void)wake.wait_until(lock, stop, deadline, [] { return false; });
        return !stop.stop_requested();
    }
};

}  // namespace

std::shared_ptr<PassTimer> system_pass_timer() { return std::make_shared<SystemPassTimer>(); }

void watch_network_profile(std::stop_token stop, const NetworkStatus& status, NetworkWatchHost& host,
                           PassTimer& timer, std::chrono::steady_clock::duration interval,
                           platform::NetworkChanges& changes) {
    NetworkWatchMemory memory;
    std::optional<NetworkReading> last;
    try {
        while (!stop.stop_requested()) {
            // Asked before the read (and every pass), so that a change during the read is
            // read next time.
            const bool changed = changes.changed();
            if (changed || !last || !settled(*last)) last = read_network(status);
            network_watch_pass(*last, host, memory);
            // The pause runs from the end of a pass, so a slow pass never leads to two at once.
            if (!timer.wait_until(stop, timer.now() + interval)) return;
        }
    } catch (...) {
        host.report_panic(std::current_exception());
    }
}

NetworkWatcher::NetworkWatcher(NetworkStatus status, std::shared_ptr<NetworkWatchHost> host,
                               std::shared_ptr<platform::NetworkChanges> changes, std::shared_ptr<PassTimer> timer,
                               std::chrono::steady_clock::duration interval)
    : status_(std::move(status)), host_(std::move(host)), changes_(std::move(changes)), timer_(std::move(timer)),
      thread_([this, interval](std::stop_token stop) {
          platform::prepare_named_thread("mv-network");
          watch_network_profile(stop, status_, *host_, *timer_, interval, *changes_);
      }) {}

NetworkWatcher::~NetworkWatcher() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace mirevo
