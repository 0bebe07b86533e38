/*
 * Keeps the program's Bluetooth state in step with BlueZ: run() repeats pass(), which scans,
 * learns a missing Bluetooth name, updates the phones' views and last stores the list and notifies
 * the host. Learning comes before the views, so a name learned in a pass already counts in that
 * pass. wake() and BlueZ's watcher set one shared pending flag, which run() clears before each
 * pass. reported_ has no lock, so passes must not overlap.
 */
#include "app/bluetooth/bt_monitor.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/bluetooth/bt_list.hpp"
#include "app/bluetooth/bt_match.hpp"
#include "core/server/registry.hpp"
#include "core/server/server.hpp"

namespace mirevo {
namespace {

bool places_always_scanned(const std::string& place) { return place == "tray" || place == "both" || place == "menubar"; }

std::vector<std::string> linked_ids(const Server& server) {
    std::vector<std::string> ids;
    auto linked = server.bt_linked.lock();
    for (const auto& [id, value] : *linked) {
        // An id can be present with a false value; such a phone is not linked.
        if (value) ids.push_back(id);
    }
    return ids;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

BtMonitor::BtMonitor(std::shared_ptr<App> app, std::shared_ptr<BtScanner> scanner, std::shared_ptr<BtMonitorHost> host)
    : app_(std::move(app)), scanner_(std::move(scanner)), host_(std::move(host)) {}

bool BtMonitor::gate_open() const {
    if (places_always_scanned(*app_->place.lock())) return true;
    return looked_at();
}

bool BtMonitor::looked_at() const {
    {
        // The inner block releases the state lock before the windows and the host are asked.
        auto state = app_->server->state.lock();
        if (!collect_session_ids(state->sessions).empty()) return true;
    }
    return main_window_visible(*app_) || host_->flyout_visible();
}

void BtMonitor::wake() {
    {
        std::lock_guard lock(hints_->mutex);
        // Set under the mutex, so that it cannot slip in between the waiter's check of the flag
        // and its sleep.
        hints_->pending = true;
    }
    hints_->woken.notify_all();
}

std::chrono::milliseconds BtMonitor::pass() {
    // A hint or wake() can start a pass with nobody looking; it then scans only if the icon place
    // asks for it.
    if (!gate_open()) return bt_monitor_round;
    BtListing listing = scanner_->listing(bonded_phone_bt_names(*app_->server));
    // A scan that BlueZ did not answer changes nothing: the list, the views and the names
    // stay. A stopped bluetoothd takes the list away and leaves the views.
    if (listing.list) {
        learn(*listing.list);
        views_and_mismatches(*listing.list);
    }
    // Taken before the listing is moved away. A stopped bluetoothd also has no list, so it too
    // gets the longer retry wait.
    const bool failed = !listing.list;
    store(std::move(listing));
    return failed ? bt_monitor_retry : bt_monitor_round;
}

void BtMonitor::learn(const std::vector<BtPhone>& entries) {
    Server& server = *app_->server;
    const std::vector<Phone> copy = phones_snapshot(server);
    const std::vector<std::string> linked = linked_ids(server);
    if (copy.empty() || linked.empty()) return;

    const auto named_by_entry = [&](const std::string& bt_name) {
        return std::any_of(entries.begin(), entries.end(), [&](const BtPhone& entry) { return entry.name == bt_name; });
    };
    const Phone* candidate = nullptr;
    for (const Phone& phone : copy) {
        // A phone that has not told its bond still qualifies; only an explicit false rules it out.
        if (!contains(linked, phone.id) || phone.bt_bonded == false) continue;
        // A name that an entry carries needs no learning, while a told name that matches no entry
        // may be replaced.
        if (!phone.bt_name.empty() && named_by_entry(phone.bt_name)) continue;
        // Two phones that could both own the device: nothing can be learned.
        if (candidate != nullptr) return;
        candidate = &phone;
    }
    if (candidate == nullptr) return;

    std::size_t next = 0;
    const std::optional<std::size_t> found = find_unmatched_bt_device(entries, next, copy, *candidate);
    // The second call goes on behind the first hit. With free devices at 0 and 3, the first call
    // gives 0 and the second 3, so the owner is unclear and nothing is learned.
    if (!found || find_unmatched_bt_device(entries, next, copy, *candidate)) return;
    const BtPhone& device = entries[*found];
    // An empty bt_name means that no name is known, so it cannot be learned as one.
    if (device.name.empty()) return;

    bool changed = false;
    {
        auto state = server.state.lock();
        // The choice was made from copies, so session, link, name and bond are checked again under
        // the lock that also covers the write. A phone that changed meanwhile is left alone.
        if (!state->sessions.contains(candidate->id)) return;
        {
            auto links = server.bt_linked.lock();
            const auto link = links->find(candidate->id);
            if (link == links->end() || !link->second) return;
        }
        const Phone* now = find_phone(state->store.phones, candidate->id);
        if (now == nullptr || now->bt_name != candidate->bt_name || now->bt_bonded == false) return;
        // A failed write puts the registry back as it was; the next pass may try again.
        changed = set_phone_bluetooth(state->store, candidate->id, device.name, true);
    }
    if (!changed) return;
    save_registry_soon(server);
    broadcast(server, ServerEvent{ServerEvent::PhoneChanged{candidate->id}});
}

void BtMonitor::views_and_mismatches(const std::vector<BtPhone>& entries) {
    Server& server = *app_->server;
    // Copied afresh, because learn() may just have changed a name.
    const std::vector<Phone> phones = phones_snapshot(server);
    // Takes in phones without a bond too, so that a name shared with one of them counts as a
    // duplicate.
    const std::vector<std::string> names = phone_bt_names(phones);
    for (const Phone& phone : phones) {
        if (phone.bt_name.empty()) continue;
        bool paired = false;
        bool connected = false;
        switch (match_bt_device(entries, names, phone.bt_name)) {
            case BtMatch::unusable: continue;  // its last view stays
            // Both flags stay false: the view says neither paired nor connected.
            case BtMatch::usable_without_entry: break;
            case BtMatch::usable_with_entry:
                paired = true;
                // Not null here: this match value is given only when the same lookup found an
                // entry.
                connected = matched_bt_device(entries, names, phone.bt_name)->connected;
                break;
        }
        {
            auto views = server.bt_view.lock();
            (*views)[phone.id] = nlohmann::json{{"connected", connected}, {"paired", paired}};
        }
        // The insertion is tried last, so only real disagreements are remembered. Each phone id
        // can be reported at most twice, once for each value of `paired`.
        if (phone.bt_bonded && *phone.bt_bonded != paired && reported_.emplace(phone.id, paired).second) {
            app_->telemetry->capture("desktop_bt_mismatch",
                                     nlohmann::json{{"side", paired ? "computer_only" : "phone_only"}});
        }
    }
}

void BtMonitor::store(BtListing listing) {
    if (!store_bt_listing(*app_, std::move(listing))) return;
    host_->refresh_tray();
    host_->emit_changed();
}

void BtMonitor::run(std::stop_token stop, std::chrono::milliseconds rest_round) {
    // Subscribed before the first pass, so that no change after its scan is missed.
    scanner_->devices().watch_devices([hints = hints_] {
        {
            std::lock_guard lock(hints->mutex);
            hints->pending = true;
        }
        hints->woken.notify_all();
    });
    std::mutex mutex;
    std::condition_variable_any woken;
    while (!stop.stop_requested()) {
        {
            // What comes from here on is after this pass's scan.
            std::lock_guard lock(hints_->mutex);
            hints_->pending = false;
        }
        const std::chrono::milliseconds wait = pass();
        if (looked_at()) {
            // The predicate stays false, so hints do not shorten this wait; it ends after `wait`
            // or on a stop.
            std::unique_lock lock(mutex);
            (void)woken.wait_for(lock, stop, wait, [] { return false; });
        } else {
            // A hint that came during the pass has already set the flag, so this wait then returns
            // at once.
            std::unique_lock lock(hints_->mutex);
            (void)hints_->woken.wait_for(lock, stop, rest_round, [&] { return hints_->pending; });
        }
    }
    scanner_->devices().watch_devices({});
}

}  // namespace mirevo
