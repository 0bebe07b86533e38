#pragma once
// The computer's Bluetooth devices as the system's Bluetooth service (BlueZ) knows them:
// one read of every adapter and device it holds, a device's connection state, starting a
// connection, removing a pairing, being told when adapters change, and the HID devices
// that the kernel runs on the Bluetooth bus. The rules of what these values mean to the
// program (addresses, services, grouping) live with the program, not here.
//
// Every call that waits has a bound and answers within it. Calls may come from any thread
// and from several threads at once; none may come from a thread that must never block
// (the runtime's), since each may wait up to its bound.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"

namespace mirevo::platform {

// One org.bluez.Device1 object, its properties as BlueZ gave them.
struct BluezDevice {
    std::string path;          // the object path: the device's id
    std::string adapter;       // the adapter's object path
    std::string address;       // as BlueZ writes it: "AA:BB:CC:DD:EE:FF"
    std::string address_type;  // "public" or "random"
    std::string name;          // empty when BlueZ has none
    std::string alias;
    std::vector<std::string> uuids;  // the services it offers, as BlueZ writes them
    bool paired = false;
    bool connected = false;
    bool has_input = false;  // the object also carries org.bluez.Input1
    bool operator==(const BluezDevice&) const = default;
};

// One org.bluez.Adapter1 object.
struct BluezAdapter {
    std::string path;  // "/org/bluez/hci0"
    std::string address;
    bool powered = false;
    bool operator==(const BluezAdapter&) const = default;
};

// Everything of one read, in the order BlueZ listed it.
struct BluezObjects {
    std::vector<BluezAdapter> adapters;
    std::vector<BluezDevice> devices;
};

// A failed call: the D-Bus error name when the service answered with one
// ("org.bluez.Error.AccessDenied"), empty when there was no answer (no bus, no service,
// the bound passed), and the message that came with it. not_running: the Bluetooth service
// is not on the bus (stopped, or no system bus at all), which means no adapter; a service
// that is there but does not answer in time is not that.
struct BluetoothError {
    std::string name;
    std::string message;
    bool not_running = false;
};

// A Device1.Connect that was started and may still run; destroying it cancels the wait
// for its answer (BlueZ may still finish the connection by itself).
class PendingConnect {
public:
    virtual ~PendingConnect() = default;
    // BlueZ has answered the Connect (either way), or it could not be sent: a link that
    // is still down needs a new one.
    [[nodiscard]] virtual bool ended() const = 0;
};

// The bounds of the calls, as the program asks for them.
inline constexpr std::chrono::milliseconds bluez_scan_bound{2000};
inline constexpr std::chrono::milliseconds bluez_adapter_bound{500};
// RemoveDevice of a connected device answers only once the link is down, and bluetoothd
// gives the device's profiles 2 s to let go before it drops the link; the rest is for
// the disconnection itself.
inline constexpr std::chrono::milliseconds bluez_remove_bound{5000};

// A device to remove: the object paths of its adapter and of itself.
struct DeviceRemoval {
    std::string adapter;
    std::string device;
};

class BluetoothDevices {
public:
    virtual ~BluetoothDevices() = default;

    // One GetManagedObjects of org.bluez.
    [[nodiscard]] virtual std::expected<BluezObjects, BluetoothError> managed_objects(
        std::chrono::milliseconds bound) = 0;
    // The device's Connected property.
    [[nodiscard]] virtual std::expected<bool, BluetoothError> device_connected(std::string_view device_path,
                                                                               std::chrono::milliseconds bound) = 0;
    // Starts Device1.Connect and returns at once.
    [[nodiscard]] virtual std::unique_ptr<PendingConnect> connect_device(std::string_view device_path) = 0;
    // Adapter1.RemoveDevice of each device on its adapter, all sent at once, so that
    // connected devices drop their links side by side. Each is done when BlueZ answers it
    // or when its device object is gone (InterfacesRemoved), whichever comes first; all
    // within the one bound. One result per device, in the order given.
    [[nodiscard]] virtual std::vector<std::expected<void, BluetoothError>> remove_devices(
        const std::vector<DeviceRemoval>& devices, std::chrono::milliseconds bound) = 0;
    // remove_devices of one device.
    [[nodiscard]] std::expected<void, BluetoothError> remove_device(std::string_view adapter_path,
                                                                    std::string_view device_path,
                                                                    std::chrono::milliseconds bound) {
        return remove_devices({DeviceRemoval{std::string(adapter_path), std::string(device_path)}}, bound).front();
    }
    // From now on `changed` runs, on a thread of the implementation, whenever an adapter may
    // have appeared, gone or changed, and when the Bluetooth service starts or stops. What
    // it is told is only a hint to read again; it must return at once (no call of this
    // interface from inside it). One watcher; a later call replaces it, and an empty one
    // ends the watching (a run of the old watcher that has begun may still finish, so it
    // must not refer to what its owner frees). Setting a watcher may wait up to the
    // adapter bound, since it subscribes before it returns; ending needs no wait.
    virtual void watch_adapters(std::function<void()> changed) = 0;
    // The same for anything that a read of managed_objects would show changed: a device or
    // an adapter that appeared, went or changed one of the properties that BlueZObjects
    // holds (not its signal strength), and the service's start and stop. A watcher of its
    // own, with the same rules as watch_adapters.
    virtual void watch_devices(std::function<void()> changed) = 0;
    // The HID_UNIQ of every HID device that the kernel runs on the Bluetooth bus, as the
    // kernel writes it (usually the phone's address in lower case with colons).
    [[nodiscard]] virtual std::vector<std::string> bluetooth_hid_uniqs() = 0;
};

struct BluezOptions {
    // Where the kernel lists its HID devices; tests point it at a folder of their own.
    std::string hid_devices_root = "/sys/bus/hid/devices";
    // Where the kernel's uevents are read from while devices are watched (a HID device's
    // coming and going is a hint of watch_devices); none: the kernel's own socket. Tests
    // hand one end of a socket pair.
    std::function<std::expected<UniqueFd, std::string>()> hid_uevents;
};

// BlueZ on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). Never fails to start: with
// no bus or no BlueZ every call answers its error, and a later call tries again. No call
// starts a stopped bluetoothd by bus activation: a stopped one counts as not running.
[[nodiscard]] std::shared_ptr<BluetoothDevices> create_bluez_devices(BluezOptions options = {});

}  // namespace mirevo::platform
