#pragma once
// The Bluetooth monitor: a thread that setup starts once and that scans every 3 s while a
// phone is connected or a window is visible. At rest (neither) it scans only when BlueZ
// tells of a change that a scan would see, when it is woken (a phone's session began, a
// window was shown, the icon place changed) and once a minute, so that a tray program at
// rest does not wake every few seconds for a list that does not change; the tray icon's
// menu still follows BlueZ.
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
#include <condition_variable>
#include <memory>
#include <mutex>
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
// At rest: the longest wait between two passes, for changes that no hint tells of.
inline constexpr std::chrono::milliseconds bt_monitor_rest_round{60000};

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

    // Passes until a stop is requested; a stop ends the wait between two passes at once,
    // and at rest so do BlueZ's hints and wake(). `rest_round`: the longest wait at rest.
    void run(std::stop_token stop, std::chrono::milliseconds rest_round = bt_monitor_rest_round);

    // Ends a wait at rest: someone may look now. Any thread; one that comes during a pass
    // ends the wait after it.
    void wake();

    // Whether a phone is connected or a window visible: then the passes come every round.
    [[nodiscard]] bool looked_at() const;

private:
    // Shared with BlueZ's watcher, which may run after the monitor has gone.
    struct Hints {
        std::mutex mutex;
        std::condition_variable_any woken;
        bool pending = false;
    };

    [[nodiscard]] bool gate_open() const;
    void learn(const std::vector<BtPhone>& entries);
    void views_and_mismatches(const std::vector<BtPhone>& entries);
    void store(BtListing listing);

    const std::shared_ptr<App> app_;
    const std::shared_ptr<BtScanner> scanner_;
    const std::shared_ptr<BtMonitorHost> host_;
    // (phone id, paired) pairs already reported; kept for the thread's life.
    std::set<std::pair<std::string, bool>> reported_;
    const std::shared_ptr<Hints> hints_ = std::make_shared<Hints>();
};

}  // namespace mirevo
