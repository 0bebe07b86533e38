/*
 * Turns one read of BlueZ's objects into the list of phones and the adapter address. BtScanner
 * reads, and phones_of() gathers the app and HID addresses and hands them with the paired devices
 * to group_bt_phones(). These sets are joined by the normalised address, so a device whose address
 * does not parse drops out. Each read, failed or not, also goes to AdapterAddressCache when there
 * is one, under a ticket taken before the read. Scans and the refresher may overlap there, and the
 * tickets decide whose result stays.
 */
#include "app/bluetooth/bt_scan.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>

#include "app/bluetooth/bt_identifiers.hpp"
#include "platform/named_thread.hpp"

namespace mirevo {
namespace {

// The number of "/org/bluez/hciN"; none for another name.
std::optional<unsigned> hci_number(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // A bare "hci" has no digits to read.
    if (!last.starts_with("hci") || last.size() == 3) return std::nullopt;
    unsigned number = 0;
    const auto [end, error] = std::from_chars(last.data() + 3, last.data() + last.size(), number);
    // The digits must reach the end: "hci1x" parses as 1 but is refused, and so is a number too
    // large for unsigned.
    if (error != std::errc() || end != last.data() + last.size()) return std::nullopt;
    return number;
}

}  // namespace

std::vector<PairedDevice> list_paired_bt_devices(const platform::BluezObjects& objects) {
    std::vector<PairedDevice> out;
    for (const platform::BluezDevice& device : objects.devices) {
        if (!device.paired) continue;
        const std::optional<std::string> address = parse_bt_address(device.address);
        if (!address) continue;
        const bool random = device.address_type == "random";
        const bool le = random || has_service_marker(device.uuids, hid_over_gatt_marker) ||
                        has_service_marker(device.uuids, app_service_marker);
        // A public address with both HID markers fills both slots, a random one with both is LE
        // only, and a device with no marker and no random address is classic. At least one flag is
        // therefore set, which group_bt_phones() relies on for the id.
        const bool classic = !le || (!random && has_service_marker(device.uuids, classic_hid_marker));
        out.push_back(PairedDevice{.id = device.path,
                                   .adapter = device.adapter,
                                   .name = device.name.empty() ? device.alias : device.name,
                                   .address = *address,
                                   .le = le,
                                   .classic = classic,
                                   .connected = device.connected});
    }
    // LE devices come first because a group takes its name from its first device; the stable form
    // keeps BlueZ's order within each half.
    std::stable_partition(out.begin(), out.end(), [](const PairedDevice& device) { return device.le; });
    return out;
}

std::set<std::string> app_service_addresses(const platform::BluezObjects& objects) {
    std::set<std::string> out;
    for (const platform::BluezDevice& device : objects.devices) {
        if (!has_service_marker(device.uuids, app_service_marker)) continue;
        if (auto address = parse_bt_address(device.address)) out.insert(std::move(*address));
    }
    return out;
}

std::set<std::string> hid_addresses(const platform::BluezObjects& objects, const std::vector<std::string>& hid_uniqs) {
    std::set<std::string> out;
    for (const std::string& uniq : hid_uniqs) {
        // A HID_UNIQ that is not in an address form is skipped.
        if (auto address = parse_bt_address(uniq)) out.insert(std::move(*address));
    }
    for (const platform::BluezDevice& device : objects.devices) {
        // An input interface alone is not enough, as the device may be disconnected.
        if (!device.has_input || !device.connected) continue;
        if (auto address = parse_bt_address(device.address)) out.insert(std::move(*address));
    }
    return out;
}

std::vector<BtPhone> group_bt_phones(const std::vector<PairedDevice>& paired, const std::set<std::string>& app_addresses,
                                     const std::set<std::string>& hid, const std::vector<std::string>& names) {
    // BlueZ keeps one object per address and adapter, so the address is the group's key:
    // the same phone paired on two adapters is one group.
    std::map<std::string, std::vector<const PairedDevice*>> groups;
    // The groups hold pointers into `paired`, which must stay unchanged until the entries are
    // built.
    for (const PairedDevice& device : paired) groups[device.address].push_back(&device);

    const auto has_app = [&](const std::vector<const PairedDevice*>& group) {
        return std::any_of(group.begin(), group.end(),
                           [&](const PairedDevice* device) { return app_addresses.contains(device->address); });
    };
    std::set<std::string> app_names;
    for (const auto& [key, group] : groups) {
        if (!has_app(group)) continue;
        for (const PairedDevice* device : group) app_names.insert(device->name);
    }
    // A device that only shares an app device's name is that phone's stale pairing.
    std::erase_if(groups, [&](const auto& entry) {
        // One shared name removes the whole group. Groups with the app are kept even when they
        // share a name with each other; the name count below then marks them ambiguous.
        const auto& group = entry.second;
        return !has_app(group) && std::any_of(group.begin(), group.end(), [&](const PairedDevice* device) {
                   return app_names.contains(device->name);
               });
    });
    std::map<std::string, int> name_counts;
    for (const auto& [key, group] : groups) {
        // A name counts once per group: one phone paired on two adapters under the same name gives
        // 1, while two addresses with that name give 2.
        std::set<std::string> distinct;
        for (const PairedDevice* device : group) distinct.insert(device->name);
        for (const std::string& name : distinct) ++name_counts[name];
    }

    std::vector<BtPhone> out;
    for (const auto& [key, group] : groups) {
        const bool app = has_app(group);
        const bool named = std::any_of(group.begin(), group.end(), [&](const PairedDevice* device) {
            return std::find(names.begin(), names.end(), device->name) != names.end();
        });
        // The app's service is enough by itself; without it, one of the group's names must be
        // among those the phones told.
        if (!app && !named) continue;
        BtPhone entry;
        entry.name = group.front()->name;
        for (const PairedDevice* device : group) {
            const auto fill = [&](std::optional<std::string>& slot) {
                if (!slot) {
                    slot = device->address;
                } else if (*slot != device->address) {
                    entry.ambiguous = true;
                }
            };
            if (device->le) fill(entry.le);
            if (device->classic) fill(entry.classic);
            if (name_counts[device->name] >= 2) entry.ambiguous = true;
            if (device->connected) {
                // One connected device is enough for the whole group, whichever adapter it is on,
                // and input counts only from a connected one.
                entry.connected = true;
                if (hid.contains(device->address)) entry.input = true;
            }
        }
        // The LE address is preferred. Without one, the classic slot is filled, since each device
        // has at least one of the two flags.
        entry.id = entry.le ? *entry.le : *entry.classic;
        // Decided after the loop, when no later device can still make the entry ambiguous.
        entry.can_unpair = app && !entry.ambiguous;
        out.push_back(std::move(entry));
    }
    std::sort(out.begin(), out.end(),
              [](const BtPhone& a, const BtPhone& b) { return std::tie(a.name, a.id) < std::tie(b.name, b.id); });
    return out;
}

std::optional<std::string> default_adapter_address(const platform::BluezObjects& objects) {
    const platform::BluezAdapter* best = nullptr;
    std::optional<std::string> best_address;
    // Powered first, then the lowest hciN, then other names in byte order.
    const auto rank = [](const platform::BluezAdapter& adapter) {
        const std::optional<unsigned> number = hci_number(adapter.path);
        // False sorts before true, hence the negations: a powered hci2 gives (false, false, 2) and
        // beats an unpowered hci0 with (true, false, 0).
        return std::make_tuple(!adapter.powered, !number.has_value(), number.value_or(0), adapter.path);
    };
    for (const platform::BluezAdapter& adapter : objects.adapters) {
        std::optional<std::string> address = parse_bt_address(adapter.address);
        if (!address) continue;
        if (best == nullptr || rank(adapter) < rank(*best)) {
            best = &adapter;
            best_address = std::move(address);
        }
    }
    return best_address;
}

AdapterAddressCache::AdapterAddressCache(std::shared_ptr<platform::BluetoothDevices> devices)
    : devices_(std::move(devices)) {}

AdapterAddressCache::~AdapterAddressCache() {
    // Without a thread no watcher was set by this cache, so there is nothing to take back.
    if (!thread_.joinable()) return;
    // The stop ends a wait for hints, but a read already under way is finished before the join
    // returns.
    thread_.request_stop();
    thread_.join();
    // After the join: the refresher can no longer set its watcher again.
    devices_->watch_adapters({});
}

std::optional<std::string> AdapterAddressCache::address() const {
    std::lock_guard lock(mutex_);
    return address_;
}

void AdapterAddressCache::store(std::uint64_t ticket, const platform::BluezObjects& objects) {
    // Worked out before locking, so that address() waits for no more than a short assignment.
    std::optional<std::string> address = default_adapter_address(objects);
    std::lock_guard lock(mutex_);
    // If reads 5 and 6 overlap and 6 is stored first, 5 is dropped when it arrives, though it
    // finished later.
    if (ticket < stored_ticket_) return;
    stored_ticket_ = ticket;
    address_ = std::move(address);
}

// A failure takes part in the ticket order like a result: it clears the address and also shuts out
// older reads that succeed afterwards.
void AdapterAddressCache::store_failure(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    if (ticket < stored_ticket_) return;
    stored_ticket_ = ticket;
    address_.reset();
}

void AdapterAddressCache::refresh() {
    // Taken before the read; a ticket taken afterwards could make an old answer look newer than it
    // is.
    const std::uint64_t mine = ticket();
    auto objects = devices_->managed_objects(platform::bluez_adapter_bound);
    if (objects) {
        store(mine, *objects);
    } else {
        store_failure(mine);
    }
}

void AdapterAddressCache::start_watching() {
    // A second call does nothing while the thread is there. thread_ has no lock, so calls must not
    // overlap each other or the destructor.
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) {
        platform::prepare_named_thread("mv-bt-adapter");
        refresher(std::move(stop));
    });
}

void AdapterAddressCache::refresher(std::stop_token stop) {
    // Subscribed before the first read, so that no change after that read is missed.
    devices_->watch_adapters([hints = hints_] {
        {
            std::lock_guard lock(hints->mutex);
            hints->pending = true;
        }
        hints->woken.notify_all();
    });
    while (true) {
        {
            std::unique_lock lock(hints_->mutex);
            // Gives false only when a stop is requested and nothing is pending, so a hint that is
            // already in still gets its read before the thread ends.
            if (!hints_->woken.wait(lock, stop, [&] { return hints_->pending; })) return;
            // Cleared before the read, so a hint during it leads to another one; several hints
            // before it merge into a single read.
            hints_->pending = false;
        }
        refresh();
    }
}

BtScanner::BtScanner(std::shared_ptr<platform::BluetoothDevices> devices, std::shared_ptr<AdapterAddressCache> adapter)
    : devices_(std::move(devices)), adapter_(std::move(adapter)) {}

std::expected<platform::BluezObjects, platform::BluetoothError> BtScanner::read_or_error(
    std::chrono::milliseconds bound) {
    // The cache may be absent; the 0 is then never used.
    const std::uint64_t ticket = adapter_ ? adapter_->ticket() : 0;
    auto objects = devices_->managed_objects(bound);
    if (!objects) {
        // The failure clears the cached address before the error goes back to the caller.
        if (adapter_) adapter_->store_failure(ticket);
        return objects;
    }
    if (adapter_) adapter_->store(ticket, *objects);
    return objects;
}

std::optional<platform::BluezObjects> BtScanner::read(std::chrono::milliseconds bound) {
    auto objects = read_or_error(bound);
    // The reason for the failure is lost here; callers that need it use read_or_error().
    if (!objects) return std::nullopt;
    return std::move(*objects);
}

std::optional<std::vector<BtPhone>> BtScanner::scan(const std::vector<std::string>& names) {
    auto objects = read();
    if (!objects) return std::nullopt;
    return phones_of(*objects, names);
}

BtListing BtScanner::listing(const std::vector<std::string>& names) {
    auto objects = read_or_error();
    // Only "not running" counts as an answer without a list; any other error leaves `answered`
    // false, so that the stored list stays.
    if (!objects) return BtListing{.answered = objects.error().not_running, .list = std::nullopt};
    return BtListing{.answered = true, .list = phones_of(*objects, names)};
}

std::vector<BtPhone> BtScanner::phones_of(const platform::BluezObjects& objects, const std::vector<std::string>& names) {
    const std::set<std::string> app = app_service_addresses(objects);
    // With neither, group_bt_phones() would drop every group, so the result is the same and the
    // HID read is spared.
    if (app.empty() && names.empty()) return {};
    const std::set<std::string> hid = hid_addresses(objects, devices_->bluetooth_hid_uniqs());
    return group_bt_phones(list_paired_bt_devices(objects), app, hid, names);
}

}  // namespace mirevo
