#pragma once
// Wake and reconnect: bring a phone's Bluetooth link to this computer up. BlueZ is asked
// to connect the device (asynchronously; the wait for its answer is cancelled when the
// wake ends) and its Connected state is polled until it is up or the deadline passes.
//
// A phone that wakes from sleep may miss the first Connect: a Connect that BlueZ has
// answered while the link is still down is started again, until the deadline.
//
// One wake or reconnect runs at a time: App's bt_reconnecting is the claim. A request that
// finds it taken is dropped before any thread starts; the thread that holds it clears it,
// refreshes the tray and emits "changed" on every way out (a scope guard), so a throw or a
// failed start can never leave the view or the tray showing "reconnecting" for good. A
// panic inside the thread goes to the panic hook.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/bluetooth/bt_scan.hpp"

namespace mirevo {

struct App;
class UiEventSink;
class RecentEvents;
class DesktopShell;

struct WakeTiming {
    std::chrono::milliseconds deadline{20000};  // from the start of the wake
    std::chrono::milliseconds hold{3000};       // a connected link is held this long more
    std::chrono::milliseconds poll{250};        // between two reads of Connected
    std::chrono::milliseconds retry{1000};      // at least this between two Connects
};

// Linked (true) or not by the deadline, or an error text (not an address, no such device,
// BlueZ not answering). Every call has a bound, so it ends within deadline + hold (and one
// read's bound when the deadline falls inside a read): 23.5 s at most.
[[nodiscard]] std::expected<bool, std::string> wake_bt_device(platform::BluetoothDevices& devices,
                                                              std::string_view address,
                                                              const WakeTiming& timing = {});

struct BtWakeServices {
    std::shared_ptr<App> app;
    std::shared_ptr<BtScanner> scanner;
    std::shared_ptr<UiEventSink> events;
    std::shared_ptr<RecentEvents> log;
    WakeTiming timing;
    // Starts a named thread that runs the body and is let go; empty: a detached std::thread
    // that hands a panic to the panic hook. Throws std::system_error when no thread can start.
    std::function<void(const char* name, std::function<void()> body)> start_thread;
    // The tray, rebuilt after every wake and reconnect; none where nothing shows one.
    std::shared_ptr<DesktopShell> shell;
};

// The wake thread's body: a phone of a current session asked for its link; bt_name is its
// Bluetooth name (empty when it has none).
void wake_bt_phone(const BtWakeServices& services, std::uint64_t session, const std::string& bt_name);
// The reconnect thread's body: bt_reconnect has already claimed the mark for this address.
void reconnect_bt_phone(const BtWakeServices& services, const std::string& address);

// What the relay calls on WakeBluetooth: drops the request when a wake or reconnect runs,
// else starts the wake thread.
[[nodiscard]] std::function<void(std::string bt_name, std::uint64_t session)> bt_wake_starter(BtWakeServices services);
// What bt_reconnect calls once it has set the mark: starts the reconnect thread; when the
// thread cannot start, the mark is cleared and "changed" emitted at once.
[[nodiscard]] std::function<void(std::shared_ptr<App>, std::string)> bt_reconnect_starter(BtWakeServices services);

}  // namespace mirevo
