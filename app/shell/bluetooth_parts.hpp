#pragma once
// The program's Bluetooth side as setup assembles it: BlueZ on the system bus, the
// adapter-address cache behind the sessions' hook, the scanner, the monitor thread and
// what the monitor asks of the shell.
#include <memory>

#include "app/bluetooth/bt_monitor.hpp"
#include "app/bluetooth/bt_scan.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/tray_menu.hpp"

namespace mirevo {

struct ProgramBluetooth {
    std::shared_ptr<platform::BluetoothDevices> devices;
    std::shared_ptr<AdapterAddressCache> adapter;
    std::shared_ptr<BtScanner> scanner;
};

// BlueZ, with the adapter address followed from now on by the cache's own thread, which
// makes the first read; the calling thread never waits on D-Bus.
[[nodiscard]] ProgramBluetooth program_bluetooth();

// The flyout asked on the event loop (a second at most, else not visible), the tray and
// the windows' "changed".
[[nodiscard]] std::shared_ptr<BtMonitorHost> program_bt_monitor_host(Shell& shell);

// Whether a phone has a Bluetooth link that is connected and serves input (the entry that
// its Bluetooth name matches), over one copy of the Bluetooth list taken now and the names
// of `phones`, the registry copy of the same menu build.
[[nodiscard]] BluetoothInputTest phone_bluetooth_input(Shell& shell, const std::vector<Phone>& phones);

// Starts the monitor thread "mv-bluetooth"; it runs until the process ends normally.
void start_bt_monitor(std::shared_ptr<App> app, std::shared_ptr<BtScanner> scanner,
                      std::shared_ptr<BtMonitorHost> host);

// Someone may look at the Bluetooth side now (a window was shown, a phone's session began,
// the icon place changed): the monitor at rest scans. Any thread; nothing before the
// monitor has started.
void wake_bt_monitor();

}  // namespace mirevo
