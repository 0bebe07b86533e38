/*
 * Assembles the Bluetooth objects, runs the monitor on its own thread and carries the monitor's
 * requests back to the shell. program_bluetooth builds the devices, the address cache and the
 * scanner on top of each other; start_bt_monitor takes the scanner and a host and starts the
 * thread. The running monitor is shared through a mutex-guarded pointer, which wake_bt_monitor
 * reads.
 */
#include "app/shell/bluetooth_parts.hpp"

#include <future>
#include <mutex>
#include <thread>

#include "app/bluetooth/bt_match.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/web_windows.hpp"
#include "app/shell/window_events.hpp"
#include "core/server/server.hpp"
#include "platform/named_thread.hpp"

namespace mirevo {
namespace {

class ShellMonitorHost final : public BtMonitorHost {
public:
    explicit ShellMonitorHost(Shell& shell) : shell_(shell) {}

    bool flyout_visible() override {
        // Shared with the posted task, because that task may run after the wait below has given up
        // and this function has returned; its late set_value then still has a live promise.
        auto answer = std::make_shared<std::promise<bool>>();
        std::future<bool> visible = answer->get_future();
        shell_.post_to_main([&shell = shell_, answer] {
            WebWindows* windows = shell.windows();
            // No windows yet, no flyout, or a visibility query without a value all count as not
            // visible.
            answer->set_value(windows != nullptr && windows->exists(flyout_window_label) &&
                              windows->is_visible(flyout_window_label).value_or(false));
        });
        // A loop that does not answer in time counts as not visible.
        if (visible.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return false;
        return visible.get();
    }
    void refresh_tray() override { mirevo::refresh_tray(shell_); }
    void emit_changed() override { (void)mirevo::emit_changed(shell_.events()); }

private:
    Shell& shell_;
};

// The monitor runs for the program's life; it is stopped and joined only when the process
// ends normally.
std::jthread& monitor_thread() {
    static std::jthread thread;
    return thread;
}

// The running monitor, for wake_bt_monitor.
struct RunningMonitor {
    std::mutex mutex;
    std::shared_ptr<BtMonitor> monitor;
};
RunningMonitor& running_monitor() {
    static RunningMonitor running;
    return running;
}

}  // namespace

ProgramBluetooth program_bluetooth() {
    ProgramBluetooth out;
    out.devices = platform::create_bluez_devices();
    out.adapter = std::make_shared<AdapterAddressCache>(out.devices);
    // The first read is the refresher's, so the start never waits on D-Bus.
    out.adapter->start_watching();
    out.scanner = std::make_shared<BtScanner>(out.devices, out.adapter);
    return out;
}

std::shared_ptr<BtMonitorHost> program_bt_monitor_host(Shell& shell) { return std::make_shared<ShellMonitorHost>(shell); }

BluetoothInputTest phone_bluetooth_input(Shell& shell, const std::vector<Phone>& phones) {
    const std::shared_ptr<App> app = shell.app.get();
    if (!app) return {};
    // Copies the list in one statement, so the snapshot is built and used without holding the
    // lock.
    std::optional<std::vector<BtPhone>> list = *app->bt_phones.lock();
    return BtInputSnapshot(std::move(list), phones);
}

void start_bt_monitor(std::shared_ptr<App> app, std::shared_ptr<BtScanner> scanner, std::shared_ptr<BtMonitorHost> host) {
    auto monitor = std::make_shared<BtMonitor>(std::move(app), std::move(scanner), std::move(host));
    {
        // Published before the thread starts, so that a wake arriving right after the start
        // already finds the monitor.
        std::lock_guard lock(running_monitor().mutex);
        running_monitor().monitor = monitor;
    }
    // The thread holds its own share of the monitor. Assigning over a jthread that still runs
    // would first request its stop and join it, so a second start would block until the earlier
    // monitor ends.
    monitor_thread() = std::jthread([monitor](std::stop_token stop) {
        platform::prepare_named_thread("mv-bluetooth");
        run_thread_body("mv-bluetooth", [&] { monitor->run(stop); });
    });
}

void wake_bt_monitor() {
    std::shared_ptr<BtMonitor> monitor;
    {
        // Only the pointer is copied under the lock; wake() runs after its release, so it cannot
        // hold up other users of this mutex.
        std::lock_guard lock(running_monitor().mutex);
        monitor = running_monitor().monitor;
    }
    if (monitor) monitor->wake();
}

}  // namespace mirevo
