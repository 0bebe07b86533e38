/*
 * Takes one listed phone entry, finds its paired devices in a single BlueZ read and asks for their
 * removal. bt_unpair gathers the bonded names and the entry's last listed addresses on the calling
 * thread, then a blocking job runs unpair_bt_phone with them. Whether that succeeds or returns an
 * error, the job goes on to list again, refresh the tray and emit the change before it answers.
 * Success is answered with JSON null, failure with a sentence for the user.
 */
#include "app/bluetooth/bt_unpair.hpp"

#include <algorithm>

#include "app/bluetooth/bt_list.hpp"
#include "app/bluetooth/bt_match.hpp"
#include "app/commands/desktop_shell.hpp"
#include "app/commands/task_runner.hpp"
#include "app/commands/ui_events.hpp"
#include "app/state/app.hpp"
#include "app/state/recent_events.hpp"

namespace mirevo {
namespace {

constexpr std::string_view bluez_error_prefix = "org.bluez.Error.";

// BlueZ's refusal in fixed words.
std::string refusal_reason(std::string_view name) {
    // The name must begin with the prefix, which the caller checks first: substr throws when a
    // name is shorter than the 16 characters cut here. "org.bluez.Error.NotReady" leaves
    // "NotReady".
    const std::string_view reason = name.substr(bluez_error_prefix.size());
    if (reason == "AccessDenied") return "access denied";
    if (reason == "NotAuthorized") return "not authorized";
    if (reason == "InProgress") return "operation already in progress";
    if (reason == "NotReady") return "the adapter is not ready";
    if (reason == "InvalidArguments") return "invalid arguments";
    return "failed";
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::expected<void, std::string> unpair_bt_phone(BtScanner& scanner, const std::vector<std::string>& names,
                                                 const std::string& id,
                                                 const std::vector<std::string>& known_addresses) {
    // Entries and paired devices both come from this one read, so an entry's addresses are
    // compared with pairings of the same moment.
    const auto objects = scanner.read();
    if (!objects) return std::unexpected(std::string(unpair_read_failed));
    const std::vector<BtPhone> entries = scanner.phones_of(*objects, names);
    const std::vector<PairedDevice> paired = list_paired_bt_devices(*objects);

    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const BtPhone& e) { return e.id == id; });
    if (entry == entries.end()) {
        std::vector<std::string> addresses = known_addresses;
        // The id is compared as an address too, so there is something to check even when
        // known_addresses is empty.
        addresses.push_back(id);
        const bool still_paired = std::any_of(paired.begin(), paired.end(), [&](const PairedDevice& device) {
            return contains(addresses, device.address);
        });
        if (still_paired) return std::unexpected(std::string(unpair_use_settings));
        return {};
    }
    if (!entry->can_unpair) return std::unexpected(std::string(unpair_use_settings));

    std::vector<std::string> addresses;
    if (entry->le) addresses.push_back(*entry->le);
    if (entry->classic) addresses.push_back(*entry->classic);
    std::vector<platform::DeviceRemoval> targets;
    // Each paired record with one of the entry's addresses becomes a target and keeps its own
    // adapter, since the removal is addressed to an adapter and a device together.
    for (const PairedDevice& device : paired) {
        if (contains(addresses, device.address)) targets.push_back({device.adapter, device.id});
    }
    if (targets.empty()) return {};
    // Connected devices are removed once their links are down, seconds later: all at once,
    // so that two links drop side by side.
    const auto removed = scanner.devices().remove_devices(targets, platform::bluez_remove_bound);
    // All removals have been asked for by now, so returning at the first failure shapes only the
    // answer. If the first outcome is DoesNotExist and the second NotReady, the first is passed
    // over and the text ends in "(the adapter is not ready).".
    for (const auto& outcome : removed) {
        if (outcome) continue;
        const platform::BluetoothError& error = outcome.error();
        if (error.name == "org.bluez.Error.DoesNotExist") continue;  // already removed
        if (error.name.starts_with(bluez_error_prefix)) {
            return std::unexpected(std::string(unpair_refused_prefix) + refusal_reason(error.name) + ").");
        }
        return std::unexpected(std::string(unpair_no_answer_prefix) + error.message);
    }
    return {};
}

BtUnpairCommands::BtUnpairCommands(std::shared_ptr<App> app, std::shared_ptr<BtScanner> scanner,
                                   std::shared_ptr<UiEventSink> events, std::shared_ptr<DesktopShell> shell,
                                   std::shared_ptr<RecentEvents> log, std::shared_ptr<TaskRunner> blocking)
    : app_(std::move(app)),
      scanner_(std::move(scanner)),
      events_(std::move(events)),
      shell_(std::move(shell)),
      log_(std::move(log)),
      blocking_(std::move(blocking)) {}

void BtUnpairCommands::bt_unpair(std::string id, ReplySlot reply) {
    log_->log_event("bt:unpair");
    std::vector<std::string> names = bonded_phone_bt_names(*app_->server);
    // The addresses of the entry the user saw, for an id that the fresh scan no longer lists.
    std::vector<std::string> known;
    {
        // The lock lasts for this block only and is released before the job is spawned. With no
        // stored list, known stays empty.
        auto list = app_->bt_phones.lock();
        if (*list) {
            for (const BtPhone& entry : **list) {
                if (entry.id != id) continue;
                if (entry.le) known.push_back(*entry.le);
                if (entry.classic) known.push_back(*entry.classic);
            }
        }
    }
    // The job owns its values and shared pointers and does not capture this, so it does not depend
    // on the command object's lifetime.
    blocking_->spawn([app = app_, scanner = scanner_, events = events_, shell = shell_, names = std::move(names),
                      id = std::move(id), known = std::move(known), reply = std::move(reply)]() mutable {
        std::expected<void, std::string> result;
        try {
            result = unpair_bt_phone(*scanner, names, id, known);
        } catch (...) {
            reply.answer(std::unexpected(std::string(unpair_broke)));
            return;
        }
        (void)store_bt_listing(*app, scanner->listing(names));
        // The tray too: the monitor's next pass finds the list already in step and wakes nobody.
        if (shell) shell->refresh_tray();
        (void)emit_changed(*events);
        // A failed removal gets here too, after the new listing, because some of the entry's
        // devices may be gone despite the error.
        if (result) {
            reply.answer(nlohmann::ordered_json(nullptr));
        } else {
            reply.answer(std::unexpected(result.error()));
        }
    });
}

}  // namespace mirevo
