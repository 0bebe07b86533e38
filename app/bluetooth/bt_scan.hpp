#pragma once
// The Bluetooth scan: from one read of what BlueZ holds, the list of the phones paired
// with this computer over Bluetooth (BtPhone), one entry per physical device, with whether
// each is connected and whether its keyboard and mouse are up.
//
// The rules (list_paired_bt_devices, app_service_addresses, hid_addresses,
// group_bt_phones, default_adapter_address) are pure and take the read's values;
// BtScanner does the read and keeps the adapter address that the phones are told.
//
// Threads: a scan blocks its thread for up to the scan bound (2 s) and holds no lock of
// the program; it runs on the monitor, wake, reconnect and blocking-pool threads, never on
// the event-loop or the runtime's threads, and may run on two threads at once.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/state/bt_phone.hpp"
#include "platform/bluetooth_devices.hpp"

namespace mirevo {

// One paired device; it lives only inside one scan or one unpairing.
struct PairedDevice {
    std::string id;       // the BlueZ object path
    std::string adapter;  // the object path of its adapter
    std::string name;     // Name, else Alias
    std::string address;  // the address form
    // The slots it fills: LE when its address is random or it offers HID over GATT or the
    // app's service; classic when it has no LE mark, or a public address with classic HID.
    bool le = false;
    bool classic = false;
    bool connected = false;
    bool operator==(const PairedDevice&) const = default;
};

// The Device1 objects with Paired true, LE devices first, each group in BlueZ's order. A
// device whose address is not in the address form is left out (it never stops the list).
[[nodiscard]] std::vector<PairedDevice> list_paired_bt_devices(const platform::BluezObjects& objects);

// The addresses of every device (paired or not) that offers the app's service.
[[nodiscard]] std::set<std::string> app_service_addresses(const platform::BluezObjects& objects);

// The addresses whose HID input runs: a Bluetooth HID device of the kernel carries the
// address as its HID_UNIQ, or the device has an input interface and is connected.
[[nodiscard]] std::set<std::string> hid_addresses(const platform::BluezObjects& objects,
                                                  const std::vector<std::string>& hid_uniqs);

// The phones among the paired devices, sorted by name, then id (byte order). `names` are
// the Bluetooth names the phones told, compared exactly.
[[nodiscard]] std::vector<BtPhone> group_bt_phones(const std::vector<PairedDevice>& paired,
                                                   const std::set<std::string>& app_addresses,
                                                   const std::set<std::string>& hid_addresses,
                                                   const std::vector<std::string>& names);

// The address of the adapter phones are told: the powered adapter first, else the lowest
// hciN (an adapter without a valid address is passed over); none without one.
[[nodiscard]] std::optional<std::string> default_adapter_address(const platform::BluezObjects& objects);

// The adapter address the session's hook answers, from a copy: filled by a first read on
// the refresher thread at start, by every scan and whenever BlueZ says an adapter appeared,
// went or changed. Reading it never calls BlueZ, so the hook never blocks the runtime's
// threads; until the first read is in it answers none, as for no adapter.
class AdapterAddressCache {
public:
    explicit AdapterAddressCache(std::shared_ptr<platform::BluetoothDevices> devices);
    AdapterAddressCache(const AdapterAddressCache&) = delete;
    AdapterAddressCache& operator=(const AdapterAddressCache&) = delete;
    // Stops the refresher thread, when one was started (at most one read's bound).
    ~AdapterAddressCache();

    // The copy; any thread, never waits on BlueZ.
    [[nodiscard]] std::optional<std::string> address() const;

    // A ticket taken before a read: a read's result is kept only when no later read's
    // result was kept already, so a slow read cannot put back a stale address.
    [[nodiscard]] std::uint64_t ticket() { return tickets_.fetch_add(1) + 1; }
    void store(std::uint64_t ticket, const platform::BluezObjects& objects);
    // A failed read: the adapter (or the whole service) is gone as far as phones can tell.
    void store_failure(std::uint64_t ticket);

    // One read within the adapter bound (500 ms), on the calling thread.
    void refresh();
    // Starts the refresher thread "mv-bt-adapter" and returns at once, without any call of
    // BlueZ: the thread subscribes to BlueZ's hints, makes the first read, and reads again
    // after every hint.
    void start_watching();

private:
    // Shared with the watcher that BlueZ's thread runs, which may outlive this cache.
    struct Hints {
        std::mutex mutex;
        std::condition_variable_any woken;
        bool pending = true;  // the first read is due at once
    };

    void refresher(std::stop_token stop);

    const std::shared_ptr<platform::BluetoothDevices> devices_;
    std::atomic<std::uint64_t> tickets_{0};
    mutable std::mutex mutex_;
    std::uint64_t stored_ticket_ = 0;
    std::optional<std::string> address_;
    const std::shared_ptr<Hints> hints_ = std::make_shared<Hints>();
    std::jthread thread_;
};

// What a scan tells App's Bluetooth list. answered false: BlueZ did not answer in time,
// which changes nothing. Else `list` is the new list, or none when BlueZ is not running:
// no adapter, so the list goes (the view then shows no Bluetooth side at all).
struct BtListing {
    bool answered = false;
    std::optional<std::vector<BtPhone>> list;
};

// Reads BlueZ and builds the list; every read also refreshes the adapter address.
class BtScanner {
public:
    BtScanner(std::shared_ptr<platform::BluetoothDevices> devices, std::shared_ptr<AdapterAddressCache> adapter);

    // One read within `bound`; none when it failed.
    [[nodiscard]] std::optional<platform::BluezObjects> read(std::chrono::milliseconds bound = platform::bluez_scan_bound);
    [[nodiscard]] std::expected<platform::BluezObjects, platform::BluetoothError> read_or_error(
        std::chrono::milliseconds bound = platform::bluez_scan_bound);

    // The scan as App's list takes it.
    [[nodiscard]] BtListing listing(const std::vector<std::string>& names);

    // scan_bt_phones: none when reading BlueZ failed. With no app address and no names it
    // looks no further (no HID devices read) and gives an empty list.
    [[nodiscard]] std::optional<std::vector<BtPhone>> scan(const std::vector<std::string>& names);
    // The same list from a read already made.
    [[nodiscard]] std::vector<BtPhone> phones_of(const platform::BluezObjects& objects,
                                                 const std::vector<std::string>& names);

    [[nodiscard]] platform::BluetoothDevices& devices() { return *devices_; }

private:
    const std::shared_ptr<platform::BluetoothDevices> devices_;
    const std::shared_ptr<AdapterAddressCache> adapter_;
};

}  // namespace mirevo
