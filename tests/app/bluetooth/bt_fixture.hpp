/*
 * Supplies a ready monitor, scanner and set of recorders to tests, all fed by one fake device
 * source. The scanner and the adapter cache share devices_, so what set_devices() stores is what
 * the next pass reads. start() has to run before scanner_ or monitor_ is used, since both are null
 * until then. SetUp() starts with no phones; a test that needs some calls start() again, which
 * builds a new scanner and monitor while the fakes and recorders carry on with their counts.
 */
#pragma once
// An App over a real Server (AppHarness) with BlueZ faked: the scanner, the adapter cache
// and recorders for what the Bluetooth side sends out (UI events, the tray from the monitor
// and from the actions, telemetry and log lines). Devices are described as BlueZ would list them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/bluetooth/bt_monitor.hpp"
#include "app/bluetooth/bt_scan.hpp"
#include "app/bluetooth/bt_wake.hpp"
#include "app/state/recent_events.hpp"
#include "platform/fake/fake_bluetooth_devices.hpp"
#include "tests/app/phone_commands/desktop_fixture.hpp"
#include "tests/support/app_harness.hpp"

namespace mirevo::test {

inline constexpr const char* app_uuid = "a51c7e00-2b8d-4e19-8f36-5d0c9a7b1e42";

// A paired device on hci0; the address in BlueZ's colon form.
inline platform::BluezDevice bluez_device(std::string address, std::string name, bool app_service = true,
                                          bool connected = false) {
    platform::BluezDevice out;
    out.path = "/org/bluez/hci0/dev_" + address;
    // D-Bus object paths cannot hold colons, so A0:00:00:00:00:01 ends up as
    // /org/bluez/hci0/dev_A0_00_00_00_00_01.
    for (char& c : out.path) {
        if (c == ':') c = '_';
    }
    out.adapter = "/org/bluez/hci0";
    out.address = std::move(address);
    out.address_type = "public";
    out.name = std::move(name);
    // Copied from out.name, as the name parameter has just been moved from.
    out.alias = out.name;
    if (app_service) out.uuids = {app_uuid};
    out.paired = true;
    out.connected = connected;
    return out;
}

// The members are atomic because a test may run the monitor on a thread of its own while it sets
// the flyout or reads the counts.
class MonitorHostRecorder final : public BtMonitorHost {
public:
    bool flyout_visible() override { return flyout.load(); }
    void refresh_tray() override { ++trays; }
    void emit_changed() override { ++changes; }

    std::atomic<bool> flyout{false};
    std::atomic<int> trays{0};
    std::atomic<int> changes{0};
};

class BtFixture : public ::testing::Test, public AppHarness {
public:
    BtFixture() : AppHarness("mirevo-bt") {}

    void SetUp() override { start({}); }

    void start(std::vector<Phone> phones) {
        // A fatal failure inside start_app() returns only from there; the macro makes start()
        // return too, before it builds on an app that did not come up.
        ASSERT_NO_FATAL_FAILURE(start_app(std::move(phones), "DESK", telemetry_));
        scanner_ = std::make_shared<BtScanner>(devices_, cache_);
        monitor_ = std::make_unique<BtMonitor>(app_, scanner_, host_);
    }

    // Replaces everything BlueZ lists, so a device left out here is gone at the next read. The
    // adapter's path matches the one bluez_device() gives its devices.
    void set_devices(std::vector<platform::BluezDevice> devices) {
        platform::BluezObjects objects;
        objects.adapters = {{"/org/bluez/hci0", "00:01:02:03:04:05", true}};
        objects.devices = std::move(devices);
        devices_->set_objects(std::move(objects));
    }

    BtWakeServices wake_services(WakeTiming timing = {}) {
        return BtWakeServices{.app = app_,
                              .scanner = scanner_,
                              .events = events_,
                              .log = log_,
                              .timing = timing,
                              .start_thread = {},
                              .shell = shell_};
    }

    // Every server event broadcast since the last call.
    std::vector<ServerEvent> take_events() {
        std::vector<ServerEvent> out;
        while (auto got = server_events_.try_receive()) {
            // Anything received that is not a ServerEvent is dropped, and the loop goes on until
            // the queue is empty.
            if (auto* event = std::get_if<ServerEvent>(&*got)) out.push_back(*event);
        }
        return out;
    }

    std::optional<nlohmann::json> view_of(const std::string& phone_id) {
        auto views = server_->bt_view.lock();
        const auto found = views->find(phone_id);
        // No view at all is nullopt, which differs from a view that says false for both keys.
        if (found == views->end()) return std::nullopt;
        return found->second;
    }

    // Declared before cache_, whose initializer uses it. scanner_ and monitor_ come last, so they
    // are destroyed first, while the fakes still exist.
    std::shared_ptr<platform::FakeBluetoothDevices> devices_ = std::make_shared<platform::FakeBluetoothDevices>();
    std::shared_ptr<AdapterAddressCache> cache_ = std::make_shared<AdapterAddressCache>(devices_);
    std::shared_ptr<RecordingTelemetry> telemetry_ = std::make_shared<RecordingTelemetry>();
    std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
    std::shared_ptr<RecentEvents> log_ = std::make_shared<RecentEvents>(clock_);
    std::shared_ptr<MonitorHostRecorder> host_ = std::make_shared<MonitorHostRecorder>();
    // Takes the address of app_, not its value, because this runs in the constructor, before
    // SetUp() calls start_app().
    std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>(&app_);
    std::shared_ptr<BtScanner> scanner_;
    std::unique_ptr<BtMonitor> monitor_;
};

// A registered phone with its Bluetooth fields.
inline Phone bt_phone(int n, std::string bt_name, std::optional<bool> bonded = std::nullopt) {
    // The id depends on n and not on the name, so tests use bt_phone(1, "").id to look up phone 1
    // whatever its name.
    Phone phone = numbered_phone(n, 'a', 'b', 0);
    phone.bt_name = std::move(bt_name);
    phone.bt_bonded = bonded;
    return phone;
}

}  // namespace mirevo::test
