// The Bluetooth monitor's pass over faked BlueZ: when it scans, when it wakes the tray and
// the windows, the phones' Bluetooth views, the mismatch reports, learning a linked phone's
// name, and stopping its thread.
#include <chrono>
#include <thread>

#include "core/store/phone_store.hpp"
#include "tests/app/bluetooth/bt_fixture.hpp"
#include "tests/support/blocked_thread.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;
using test::bluez_device;
using test::bt_phone;

// The tests call pass() directly, which makes the counts exact; only the last two run the monitor
// on a thread.
class BtMonitorTest : public test::BtFixture {};

TEST_F(BtMonitorTest, ScansWhileSomeoneMayLookAndOnlyChecksTheGateOtherwise) {
    *app_->place.lock() = "hidden";
    // With the gate shut, pass() still asks for the ordinary round, so an opened gate is noticed
    // one round later at the latest.
    EXPECT_EQ(monitor_->pass(), bt_monitor_round);
    EXPECT_EQ(devices_->reads(), 0);

    // Each opener is undone before the next one, so every scan is owed to one reason alone.
    const struct {
        const char* title;
        std::function<void()> open;
        std::function<void()> close;
    } openers[] = {
        {"flyout shown", [&] { host_->flyout = true; }, [&] { host_->flyout = false; }},
        {"main window shown", [&] { app_->main_shown = true; }, [&] { app_->main_shown = false; }},
        {"a phone session", [&] { (void)insert_session_entry(test::numbered_phone(1, 'a', 'b', 0).id, true); },
         [&] { server_->state.lock()->sessions.clear(); }},
        {"the tray icon", [&] { *app_->place.lock() = "tray"; }, [&] { *app_->place.lock() = "hidden"; }},
    };
    int reads = 0;
    for (const auto& opener : openers) {
        opener.open();
        EXPECT_EQ(monitor_->pass(), bt_monitor_round) << opener.title;
        // Exactly one read per open gate: the count goes 1, 2, 3, 4 over the four openers.
        EXPECT_EQ(devices_->reads(), ++reads) << opener.title;
        opener.close();
    }
    // A minimised main window counts as hidden.
    app_->main_shown = true;
    // main_shown stays true here and the place is "hidden" again from the last close, so only the
    // minimised flag keeps the gate shut and the count at 4.
    app_->main_minimised = true;
    (void)monitor_->pass();
    EXPECT_EQ(devices_->reads(), reads);
}

TEST_F(BtMonitorTest, WakesTheTrayAndWindowsOnlyWhenTheListChanged) {
    // Starts again with a registered phone. SetUp() ran no pass, so the host's counts are still 0.
    start({bt_phone(1, "Pixel", true)});
    set_devices({bluez_device("A0:00:00:00:00:01", "Pixel")});
    (void)monitor_->pass();  // the first list always replaces the absent one
    EXPECT_EQ(host_->trays.load(), 1);
    EXPECT_EQ(host_->changes.load(), 1);
    (void)monitor_->pass();
    EXPECT_EQ(host_->changes.load(), 1);
    // Only the connected flag differs from the first list, and that is enough to count as a
    // change.
    set_devices({bluez_device("A0:00:00:00:00:01", "Pixel", true, true)});
    (void)monitor_->pass();
    EXPECT_EQ(host_->trays.load(), 2);
    EXPECT_EQ(host_->changes.load(), 2);
    ASSERT_TRUE(app_->bt_phones.lock()->has_value());
    // The first star goes through the lock guard to the optional, the second to the list. The
    // guard lives until the end of the statement, so the entry is read under the lock.
    EXPECT_TRUE((**app_->bt_phones.lock())[0].connected);
}

TEST_F(BtMonitorTest, AFailedScanKeepsEverythingAndRetriesAfterFiveSeconds) {
    start({bt_phone(1, "Pixel", true)});
    set_devices({bluez_device("A0:00:00:00:00:01", "Pixel", true, true)});
    (void)monitor_->pass();
    // A copy taken under the lock, to compare with after the failure.
    const auto list = *app_->bt_phones.lock();
    const auto view = view_of(test::bt_phone(1, "").id);
    // not_running keeps its default here, which marks a service that is slow rather than gone; the
    // next test sets it and loses the list.
    devices_->fail_reads(platform::BluetoothError{"", "Timeout was reached"});
    EXPECT_EQ(monitor_->pass(), bt_monitor_retry);
    EXPECT_EQ(*app_->bt_phones.lock(), list);
    EXPECT_EQ(view_of(test::bt_phone(1, "").id), view);
    // Still the 1 from the first list: a failed scan tells nobody.
    EXPECT_EQ(host_->changes.load(), 1);
}

TEST_F(BtMonitorTest, AStoppedServiceTakesTheListAwayOnceAndItComesBackWithTheService) {
    start({bt_phone(1, "Pixel", true)});
    set_devices({bluez_device("A0:00:00:00:00:01", "Pixel", true, true)});
    (void)monitor_->pass();
    const auto list = *app_->bt_phones.lock();
    const auto view = view_of(test::bt_phone(1, "").id);
    // The flag not_running, unlike a timeout, means there is nothing left to list.
    devices_->fail_reads(platform::BluetoothError{.name = "org.freedesktop.DBus.Error.NameHasNoOwner",
                                                  .message = "no owner",
                                                  .not_running = true});
    EXPECT_EQ(monitor_->pass(), bt_monitor_retry);
    // No adapter: no list, told to the tray and the windows once; the phone's view stays.
    EXPECT_EQ(*app_->bt_phones.lock(), std::nullopt);
    EXPECT_EQ(host_->trays.load(), 2);
    EXPECT_EQ(host_->changes.load(), 2);
    EXPECT_EQ(view_of(test::bt_phone(1, "").id), view);
    // The list is already absent, so the second failed pass changes nothing and the count stays at
    // 2.
    EXPECT_EQ(monitor_->pass(), bt_monitor_retry);
    EXPECT_EQ(host_->changes.load(), 2);
    // Ends the failure. The fake still holds the same devices, so the list that comes back equals
    // the copy taken before.
    devices_->fail_reads(std::nullopt);
    EXPECT_EQ(monitor_->pass(), bt_monitor_round);
    EXPECT_EQ(*app_->bt_phones.lock(), list);
    // One refresh each for the first list, its loss and its return.
    EXPECT_EQ(host_->trays.load(), 3);
    EXPECT_EQ(host_->changes.load(), 3);
}

TEST_F(BtMonitorTest, OneOddDeviceDoesNotStopTheList) {
    start({bt_phone(1, "Pixel", true)});
    platform::BluezDevice odd = bluez_device("A0:00:00:00:00:09", "Odd");
    // Five groups instead of six, so it cannot be read as an address.
    odd.address = "A0:00:00:00:00";
    set_devices({odd, bluez_device("A0:00:00:00:00:01", "Pixel")});
    // The ordinary round, not the retry: a device that is left out does not make the scan a failed
    // one.
    EXPECT_EQ(monitor_->pass(), bt_monitor_round);
    ASSERT_TRUE(app_->bt_phones.lock()->has_value());
    EXPECT_EQ((*app_->bt_phones.lock())->size(), 1u);
}

TEST_F(BtMonitorTest, GivesEachPhoneWithAUsableNameItsView) {
    // Two phones claim the name Twin, one phone's name Shared is on two devices, Nowhere is on
    // none, and phone 6 has no name.
    start({bt_phone(1, "Pixel", true), bt_phone(2, "Twin"), bt_phone(3, "Twin"), bt_phone(4, "Nowhere"),
           bt_phone(5, "Shared", true), bt_phone(6, "")});
    // Without the app service, only the name could tie this device to phone 5.
    platform::BluezDevice shared_b = bluez_device("A0:00:00:00:00:06", "Shared", false);
    set_devices({bluez_device("A0:00:00:00:00:01", "Pixel", true, true), bluez_device("A0:00:00:00:00:02", "Twin"),
                 bluez_device("A0:00:00:00:00:05", "Shared", false), shared_b});
    (void)monitor_->pass();
    const auto id = [](int n) { return test::bt_phone(n, "").id; };
    EXPECT_EQ(view_of(id(1)), (nlohmann::json{{"connected", true}, {"paired", true}}));
    EXPECT_EQ(view_of(id(2)), std::nullopt);  // the name is not unique among the phones
    EXPECT_EQ(view_of(id(3)), std::nullopt);
    // A unique name that no device carries still gets a view, with both values false.
    EXPECT_EQ(view_of(id(4)), (nlohmann::json{{"connected", false}, {"paired", false}}));
    EXPECT_EQ(view_of(id(5)), std::nullopt);  // two entries carry it
    EXPECT_EQ(view_of(id(6)), std::nullopt);
}

TEST_F(BtMonitorTest, ReportsEachMismatchOnce) {
    // Phone 1 says it is not bonded while BlueZ lists its device as paired, which is the
    // computer_only side.
    start({bt_phone(1, "Pixel", false), bt_phone(2, "Galaxy")});
    set_devices({bluez_device("A0:00:00:00:00:01", "Pixel"), bluez_device("A0:00:00:00:00:02", "Galaxy")});
    (void)monitor_->pass();
    (void)monitor_->pass();
    // Phone 2 never told its bond: no report for it.
    EXPECT_EQ(telemetry_->take(), std::vector<std::string>{"desktop_bt_mismatch {\"side\":\"computer_only\"}"});

    // The phone now tells bonded true, and the computer lost the pairing.
    {
        // The lock ends with this block, before the next pass() needs the phones.
        auto state = server_->state.lock();
        ASSERT_TRUE(set_phone_bluetooth(state->store, test::bt_phone(1, "").id, "Pixel", true));
    }
    // Pixel is gone from the list while the phone now says it is bonded, so the mismatch turns to
    // phone_only. take() emptied the recorder above, so only the new report is seen.
    set_devices({bluez_device("A0:00:00:00:00:02", "Galaxy")});
    (void)monitor_->pass();
    (void)monitor_->pass();
    EXPECT_EQ(telemetry_->take(), std::vector<std::string>{"desktop_bt_mismatch {\"side\":\"phone_only\"}"});
}

TEST_F(BtMonitorTest, LearnsTheNameOfTheOneLinkedPhoneFromTheOneUnclaimedDevice) {
    // Phone 2 claims Galaxy by name, which leaves MirevoX as the one device without an owner and
    // phone 1 as the one phone without a name.
    start({bt_phone(1, ""), bt_phone(2, "Galaxy", true)});
    const std::string linked = test::bt_phone(1, "").id;
    (void)insert_session_entry(linked, true);
    server_->bt_linked.lock()->emplace(linked, true);
    // The same address as MirevoX in lower case, as sysfs gives it: the match has to ignore case.
    devices_->set_hid_uniqs({"a0:00:00:00:00:01"});
    set_devices({bluez_device("A0:00:00:00:00:01", "MirevoX", true, true), bluez_device("A0:00:00:00:00:02", "Galaxy")});
    (void)take_events();

    (void)monitor_->pass();
    const std::vector<Phone> phones = phones_snapshot(*server_);
    // Points into phones, so that vector has to outlive the pointer.
    const Phone* learnt = find_phone(phones, linked);
    ASSERT_NE(learnt, nullptr);
    EXPECT_EQ(learnt->bt_name, "MirevoX");
    EXPECT_EQ(learnt->bt_bonded, true);
    // Saved: a start from the file knows it.
    const auto reloaded = load_phone_store(folder_.path(), sealer_);
    ASSERT_TRUE(reloaded.has_value()) << reloaded.error();
    const Phone* stored = find_phone(reloaded->phones, linked);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->bt_name, "MirevoX");
    EXPECT_EQ(stored->bt_bonded, true);
    auto events = take_events();
    // Learning the name and the bond together is a single change, so one event is broadcast.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<ServerEvent::PhoneChanged>(events[0].value).id, linked);
    // The learnt name counts at once for the view.
    EXPECT_EQ(view_of(linked), (nlohmann::json{{"connected", true}, {"paired", true}}));
    (void)monitor_->pass();
    // The name is known by now, so a second pass has nothing to learn or announce.
    EXPECT_TRUE(take_events().empty());
}

TEST_F(BtMonitorTest, LearnsNothingWhenTwoPhonesCouldOwnTheDevice) {
    start({bt_phone(1, ""), bt_phone(2, "")});
    // Both phones are nameless, in a session and linked, so nothing tells which of them the device
    // belongs to.
    for (int n : {1, 2}) {
        const std::string id = test::bt_phone(n, "").id;
        (void)insert_session_entry(id, true);
        server_->bt_linked.lock()->emplace(id, true);
    }
    devices_->set_hid_uniqs({"a0:00:00:00:00:01"});
    set_devices({bluez_device("A0:00:00:00:00:01", "MirevoX", true, true)});
    (void)take_events();
    (void)monitor_->pass();
    for (const Phone& phone : phones_snapshot(*server_)) EXPECT_EQ(phone.bt_name, "");
    EXPECT_TRUE(take_events().empty());
}

// Up to 20 s on the real clock, for the monitor's own thread.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        // Checked only after the condition, so the condition is tried at least once however late
        // the thread runs.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// At rest (no phone connected, no window shown) the thread scans once, then only when BlueZ
// hints at a change or someone wakes it; while someone may look it scans every round again.
TEST_F(BtMonitorTest, AtRestItScansOnlyOnHintsAndWakesAndEveryRoundWhileSomeoneLooks) {
    *app_->place.lock() = "tray";
    BtMonitor* monitor = monitor_.get();
    // 1h replaces the default of run()'s second argument and lies far beyond the 20 s that
    // eventually() waits.
    test::WatchedThread thread([monitor](std::stop_token stop) { monitor->run(std::move(stop), 1h); });
    // Waits for the watcher as well as the first read, as a hint given before anyone watches would
    // be lost.
    ASSERT_TRUE(eventually([&] { return devices_->reads() == 1 && devices_->watching_devices(); }));
    // Once the thread sleeps, its pass is over, so the exact count below cannot miss a scan still
    // under way.
    ASSERT_TRUE(thread.wait_until_asleep());
    EXPECT_EQ(devices_->reads(), 1) << "a scan at rest without a hint";

    const struct {
        const char* title;
        std::function<void()> hint;
    } hints[] = {
        {"BlueZ's hint", [&] { devices_->devices_changed(); }},
        {"a wake", [&] { monitor->wake(); }},
    };
    int reads = 1;
    for (const auto& hint : hints) {
        hint.hint();
        ++reads;
        // First the scan has to come, then the thread has to sleep again, and only then does an
        // unchanged count prove that there was no second one.
        EXPECT_TRUE(eventually([&] { return devices_->reads() == reads; })) << hint.title;
        ASSERT_TRUE(thread.wait_until_asleep());
        EXPECT_EQ(devices_->reads(), reads) << hint.title << ": scanned again without a hint";
    }

    // A flyout shown: a scan at the wake, and another a round later without any hint.
    host_->flyout = true;
    // Setting the flag does not rouse the sleeping thread. It is set before the wake so that the
    // pass which follows sees it.
    monitor->wake();
    // reads is 3 here, so this waits for 5: one scan for the wake and one for the round. More may
    // follow while the flyout shows, hence no exact count.
    EXPECT_TRUE(eventually([&] { return devices_->reads() >= reads + 2; })) << "no round while the flyout shows";
    EXPECT_TRUE(thread.stop_and_wait(30s));
    // run() has to drop its watcher on the way out, or hints would still reach a monitor that no
    // longer runs.
    EXPECT_FALSE(devices_->watching_devices()) << "BlueZ's hints still watched after the stop";
}

TEST_F(BtMonitorTest, ItsThreadEndsOnAStopWithoutWaitingOutTheRound) {
    std::jthread thread([this](std::stop_token stop) { monitor_->run(std::move(stop)); });
    while (devices_->reads() == 0) std::this_thread::sleep_for(1ms);
    // Taken after the first read, so that the stop meets a thread already at work and not one that
    // has yet to start.
    const auto asked = std::chrono::steady_clock::now();
    thread.request_stop();
    thread.join();
    // Ending in less than one round shows that the stop cuts the wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, bt_monitor_round);
}

}  // namespace
}  // namespace mirevo
