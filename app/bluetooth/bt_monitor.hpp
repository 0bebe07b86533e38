#pragma once
// The Bluetooth monitor: a thread that setup starts once and that scans every 3 s while
// someone may look (the tray icon is shown, a phone is connected or a window is visible).
// From each scan it keeps App's Bluetooth list in step (the tray and the windows are woken
// only when the list changed; a stopped bluetoothd takes the list away), gives every phone with a Bluetooth name its Bluetooth view
// {"connected", "paired"} that its session sends on, learns the Bluetooth name of a
// linked phone whose own name matches nothing, and reports once to telemetry when a phone
// and this computer disagree about their pairing.
//
// Locks: each is held only to read or write its value: the icon place, the server-state
// lock for the registry copies and for the whole learning check (bt_linked inside it), the
// server's bt_view per phone, App's bt_phones for the comparison and replacement. None is
// held during a scan, a wait, the tray refresh, telemetry or an emit.
#include <chrono>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/bluetooth/bt_scan.hpp"
#include "app/state/app.hpp"

namespace mirevo {

inline constexpr std::chrono::milliseconds bt_monitor_round{3000};
inline constexpr std::chrono::milliseconds bt_monitor_retry{5000};

// What the monitor asks of the program around it.
class BtMonitorHost {
public:
    virtual ~BtMonitorHost() = default;
    // The flyout exists and is visible; a failed query counts as not visible.
    virtual bool flyout_visible() = 0;
    virtual void refresh_tray() = 0;
    // "changed" to every window; a failure is ignored.
    virtual void emit_changed() = 0;
};

class BtMonitor {
public:
    BtMonitor(std::shared_ptr<App> app, std::shared_ptr<BtScanner> scanner, std::shared_ptr<BtMonitorHost> host);

    // One pass: what to wait before the next (3 s, or 5 s after a failed scan).
    std::chrono::milliseconds pass();

    // Passes until a stop is requested; a stop ends the wait between two passes at once.
    void run(std::stop_token stop);

private:
    [[nodiscard]] bool gate_open() const;
    void learn(const std::vector<BtPhone>& entries);
    void views_and_mismatches(const std::vector<BtPhone>& entries);
    void store(BtListing listing);

    const std::shared_ptr<App> app_;
    const std::shared_ptr<BtScanner> scanner_;
    const std::shared_ptr<BtMonitorHost> host_;
    // (phone id, paired) pairs already reported; kept for the thread's life.
    std::set<std::pair<std::string, bool>> reported_;
};

}  // namespace mirevo
