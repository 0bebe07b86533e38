// Wake and reconnect over faked BlueZ: the wait for the link, the global claim and its
// release on every way out, and the starters that drop a request before any thread.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "app/state/panic_hook.hpp"
#include "tests/app/bluetooth/bt_fixture.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;
using test::bluez_device;
using test::bt_phone;

// Short enough for tests, yet with room for some sixty polls of 5 ms inside the 300 ms deadline.
constexpr WakeTiming quick{.deadline = 300ms, .hold = 10ms, .poll = 5ms};
// The path that bluez_device gives the address A0:00:00:00:00:01; the fake arranges and records
// its connects by path.
const std::string pixel_path = "/org/bluez/hci0/dev_A0_00_00_00_00_01";

class BtWakeTest : public test::BtFixture {
protected:
    // A registered phone "Pixel" with a current session; its session number.
    std::uint64_t connected_pixel() {
        start({bt_phone(1, "Pixel", true)});
        // The id depends on the number 1 and not on the name, so the unnamed phone here gives the
        // id of the "Pixel" registered above.
        return insert_session_entry(bt_phone(1, "").id, true).number;
    }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        for (const RecentEvent& entry : log_->entries()) out.push_back(entry.message);
        return out;
    }
};

// The result has three outcomes: true for a link, false for a deadline that passed without one,
// and an error when the wait could not be made.
TEST_F(BtWakeTest, WakeDeviceWaitsForTheLinkWithinItsDeadline) {
    set_devices({bluez_device("A0:00:00:00:00:01", "Pixel"), bluez_device("A0:00:00:00:00:02", "Up", true, true)});
    devices_->connect_on_request(pixel_path, 2);
    EXPECT_EQ(wake_bt_device(*devices_, "A00000000001", quick), true);
    EXPECT_EQ(devices_->connects(), std::vector<std::string>{pixel_path});
    EXPECT_EQ(devices_->pending_connects(), 0) << "the Connect's wait is cancelled at the end";

    // Already connected: held, and no Connect.
    EXPECT_EQ(wake_bt_device(*devices_, "a0:00:00:00:00:02", quick), true);
    EXPECT_EQ(devices_->connects().size(), 1u);
}

TEST_F(BtWakeTest, AConnectThatEndsWithTheLinkDownIsStartedAgainNoSoonerThanTheRetryGap) {
    set_devices({bluez_device("A0:00:00:00:00:01", "Pixel")});
    // A phone waking from sleep: the first two pages go unanswered, the third connects.
    devices_->fail_connects(2);
    devices_->connect_on_request(pixel_path, 0);
    const WakeTiming timing{.deadline = 2s, .hold = 10ms, .poll = 5ms, .retry = 100ms};
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(wake_bt_device(*devices_, "A00000000001", timing), true);
    EXPECT_EQ(devices_->connects(), std::vector<std::string>(3, pixel_path));
    // Three Connects have two gaps between them, so at least 200 ms must pass.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 2 * timing.retry);

    // A Connect that has not ended is waited for, not started again.
    set_devices({bluez_device("A0:00:00:00:00:01", "Pixel")});
    devices_->connect_on_request(pixel_path, 1000);
    const auto before = devices_->connects().size();
    // With a retry of 10 ms, some thirty restarts would fit into 300 ms if the gap alone decided;
    // exactly one more Connect shows that a pending one holds back the next.
    EXPECT_EQ(wake_bt_device(*devices_, "A00000000001", WakeTiming{.deadline = 300ms, .hold = 10ms, .poll = 5ms,
                                                                   .retry = 10ms}),
              false);
    EXPECT_EQ(devices_->connects().size(), before + 1);
}

TEST_F(BtWakeTest, WakeDeviceGivesUpAtTheDeadlineAndNamesWhatWentWrong) {
    set_devices({bluez_device("A0:00:00:00:00:01", "Pixel")});
    const auto began = std::chrono::steady_clock::now();
    // No link was arranged, so the wait runs its full length and ends in false. That is no error:
    // the errors below are for a malformed address, an unknown one and a BlueZ that does not
    // answer.
    EXPECT_EQ(wake_bt_device(*devices_, "A00000000001", quick), false);
    EXPECT_GE(std::chrono::steady_clock::now() - began, quick.deadline);
    EXPECT_EQ(devices_->pending_connects(), 0);

    EXPECT_EQ(wake_bt_device(*devices_, "not hex!", quick).error(), "\"not hex!\" is not a Bluetooth address");
    EXPECT_EQ(wake_bt_device(*devices_, "A00000000009", quick).error(), "No Bluetooth device has the address A00000000009");
    devices_->fail_reads(platform::BluetoothError{"", "Timeout was reached"});
    EXPECT_EQ(wake_bt_device(*devices_, "A00000000001", quick).error(), "Bluetooth did not answer: Timeout was reached");
}

TEST_F(BtWakeTest, AStalledServiceCannotStretchTheWaitPastItsDeadline) {
    set_devices({bluez_device("A0:00:00:00:00:01", "Pixel")});
    // BlueZ stalls once the Connect is asked: every read of Connected waits out its bound.
    std::jthread staller([this](std::stop_token stop) {
        while (!stop.stop_requested() && devices_->connects().empty()) std::this_thread::sleep_for(1ms);
        devices_->stall();
    });
    const WakeTiming timing{.deadline = 1500ms, .hold = 10ms, .poll = 250ms};
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(wake_bt_device(*devices_, "A00000000001", timing), false);
    const auto took = std::chrono::steady_clock::now() - began;
    devices_->resume();
    EXPECT_GE(took, timing.deadline);
    // A stalled read can begin just before the deadline and outlast it, but the overrun has to
    // stay under one adapter bound.
    EXPECT_LT(took, timing.deadline + platform::bluez_adapter_bound);
    EXPECT_EQ(devices_->pending_connects(), 0);
}

// One wake leaves a log line, a telemetry line, a single change event and an empty claim. The
// final check reads the list stored by the rescan, where the phone is connected, so the rescan
// must come after the link is up.
TEST_F(BtWakeTest, WakePhoneClaimsLogsReportsRescansAndReleases) {
    const std::uint64_t session = connected_pixel();
    set_devices({bluez_device("A0:00:00:00:00:01", "Pixel")});
    devices_->connect_on_request(pixel_path, 0);
    wake_bt_phone(wake_services(quick), session, "Pixel");
    EXPECT_EQ(log_lines(), std::vector<std::string>{"bt:wake"});
    EXPECT_EQ(telemetry_->take(), std::vector<std::string>{"desktop_bt_wake {\"linked\":true}"});
    EXPECT_EQ(*app_->bt_reconnecting.lock(), std::nullopt);
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
    ASSERT_TRUE(app_->bt_phones.lock()->has_value());
    EXPECT_TRUE((**app_->bt_phones.lock())[0].connected);
}

TEST_F(BtWakeTest, WakePhoneDoesNothingForAGoneSessionAClassicEntryOrATakenClaim) {
    const std::uint64_t session = connected_pixel();
    platform::BluezDevice classic = bluez_device("A0:00:00:00:00:01", "Pixel", false);
    set_devices({classic});
    wake_bt_phone(wake_services(quick), session, "Pixel");  // classic only: no LE link to wake
    wake_bt_phone(wake_services(quick), session + 100, "Pixel");
    // From here the phone has an LE entry and the session is current, so only the claim can stop
    // the wake. The claim holds another address and has to survive: a wake may release only what
    // it took itself.
    set_devices({bluez_device("A0:00:00:00:00:01", "Pixel")});
    *app_->bt_reconnecting.lock() = "B00000000000";
    wake_bt_phone(wake_services(quick), session, "Pixel");
    EXPECT_TRUE(log_lines().empty());
    EXPECT_TRUE(telemetry_->take().empty());
    EXPECT_TRUE(events_->take().empty());
    EXPECT_TRUE(devices_->connects().empty());
    EXPECT_EQ(*app_->bt_reconnecting.lock(), "B00000000000");
}

// reconnect_bt_phone expects its caller to have taken the claim, unlike wake_bt_phone, which takes
// its own. It releases the claim even though "zz" fails as an address, and that failure sends no
// telemetry.
TEST_F(BtWakeTest, ReconnectWithABadAddressStillRescansAndReleasesTheClaim) {
    start({bt_phone(1, "Pixel", true)});
    set_devices({bluez_device("A0:00:00:00:00:01", "Pixel")});
    *app_->bt_reconnecting.lock() = "zz";
    reconnect_bt_phone(wake_services(quick), "zz");
    EXPECT_EQ(*app_->bt_reconnecting.lock(), std::nullopt);
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
    EXPECT_TRUE(app_->bt_phones.lock()->has_value());
    EXPECT_TRUE(telemetry_->take().empty());
}

// BlueZ whose reads give `objects` `good_reads` times, then throw: a broken invariant inside
// the thread.
class ThrowingDevices final : public platform::BluetoothDevices {
public:
    ThrowingDevices(platform::BluezObjects objects, int good_reads) : objects_(std::move(objects)), good_reads_(good_reads) {}
    std::expected<platform::BluezObjects, platform::BluetoothError> managed_objects(std::chrono::milliseconds) override {
        // Compares, then counts down: with 1 the first read succeeds and the second throws, with 0
        // the very first throws.
        if (good_reads_-- > 0) return objects_;
        throw std::logic_error("broken");
    }
    std::expected<bool, platform::BluetoothError> device_connected(std::string_view, std::chrono::milliseconds) override {
        return false;
    }
    std::unique_ptr<platform::PendingConnect> connect_device(std::string_view) override { return nullptr; }
    std::vector<std::expected<void, platform::BluetoothError>> remove_devices(
        const std::vector<platform::DeviceRemoval>& devices, std::chrono::milliseconds) override {
        // One value per device asked, each default-built and so a success.
        return std::vector<std::expected<void, platform::BluetoothError>>(devices.size());
    }
    void watch_adapters(std::function<void()>) override {}
    void watch_devices(std::function<void()>) override {}
    std::vector<std::string> bluetooth_hid_uniqs() override { return {}; }

private:
    platform::BluezObjects objects_;
    int good_reads_;
};

TEST_F(BtWakeTest, TheClaimIsReleasedWhenTheThreadThrowsOrCannotStart) {
    start({});
    BtWakeServices services = wake_services(quick);
    services.scanner = std::make_shared<BtScanner>(std::make_shared<ThrowingDevices>(platform::BluezObjects{}, 0), nullptr);
    *app_->bt_reconnecting.lock() = "A00000000001";
    // The scanner has no good read to give. The exception must still come out to the caller, but
    // only after the claim is released and the change event sent.
    EXPECT_THROW(reconnect_bt_phone(services, "A00000000001"), std::logic_error);
    EXPECT_EQ(*app_->bt_reconnecting.lock(), std::nullopt);
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});

    // A wake that throws once it has taken the claim (its scan went well, its wait broke).
    const std::uint64_t session = connected_pixel();
    platform::BluezObjects pixel;
    pixel.devices = {bluez_device("A0:00:00:00:00:01", "Pixel")};
    services = wake_services(quick);
    // One good read lets the scan find "Pixel" and the claim be taken; the next read throws. The
    // log line checked below shows that the wake got that far.
    services.scanner = std::make_shared<BtScanner>(std::make_shared<ThrowingDevices>(pixel, 1), nullptr);
    EXPECT_THROW(wake_bt_phone(services, session, "Pixel"), std::logic_error);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"bt:wake"});
    EXPECT_EQ(*app_->bt_reconnecting.lock(), std::nullopt);
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});

    services = wake_services(quick);
    // Acts as a system out of threads. The body never runs, so the starter has to release the
    // claim itself, and it keeps the exception from its caller.
    services.start_thread = [](const char*, std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    *app_->bt_reconnecting.lock() = "A00000000001";
    bt_reconnect_starter(services)(app_, "A00000000001");
    EXPECT_EQ(*app_->bt_reconnecting.lock(), std::nullopt);
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
}

TEST_F(BtWakeTest, APanicInTheThreadReachesThePanicHook) {
    start({});
    std::mutex mutex;
    std::condition_variable reported;
    std::vector<std::string> threads;
    // Runs on the thread that failed, so the name is stored under the mutex and the test is woken
    // by the condition variable.
    set_panic_hook([&](std::string_view thread, std::exception_ptr) {
        std::lock_guard lock(mutex);
        threads.emplace_back(thread);
        reported.notify_all();
    });
    BtWakeServices services = wake_services(quick);
    services.scanner = std::make_shared<BtScanner>(std::make_shared<ThrowingDevices>(platform::BluezObjects{}, 0), nullptr);
    *app_->bt_reconnecting.lock() = "A00000000001";
    bt_reconnect_starter(services)(app_, "A00000000001");
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(reported.wait_for(lock, 10s, [&] { return !threads.empty(); }));
    }
    // The hook holds references to locals of this test, so it has to be cleared before they go.
    set_panic_hook({});
    EXPECT_EQ(threads, std::vector<std::string>{"mv-bt-reconnect"});
    // Read once the hook has reported, so the claim must be released before the exception reaches
    // the hook.
    EXPECT_EQ(*app_->bt_reconnecting.lock(), std::nullopt);
}

TEST_F(BtWakeTest, EveryWayOutRefreshesTheTray) {
    start({bt_phone(1, "Pixel", true)});
    set_devices({bluez_device("A0:00:00:00:00:01", "Pixel")});
    *app_->bt_reconnecting.lock() = "A00000000001";
    reconnect_bt_phone(wake_services(quick), "A00000000001");
    EXPECT_EQ(shell_->take(), std::vector<std::string>{"tray"});
    const std::uint64_t session = connected_pixel();
    // The phone is connected already, so the wake has no link to bring up, yet it refreshes the
    // tray all the same.
    set_devices({bluez_device("A0:00:00:00:00:01", "Pixel", true, true)});
    wake_bt_phone(wake_services(quick), session, "Pixel");
    EXPECT_EQ(shell_->take(), std::vector<std::string>{"tray"});
    ASSERT_TRUE(app_->bt_phones.lock()->has_value());
    EXPECT_TRUE((**app_->bt_phones.lock())[0].connected);
}

TEST_F(BtWakeTest, AWakeRequestThatFindsTheClaimTakenStartsNoThread) {
    start({});
    int started = 0;
    BtWakeServices services = wake_services(quick);
    // Counts and drops the body, so no wake runs and the claim is left as the test sets it.
    services.start_thread = [&](const char*, std::function<void()>) { ++started; };
    *app_->bt_reconnecting.lock() = "A00000000001";
    bt_wake_starter(services)("Pixel", 1);
    EXPECT_EQ(started, 0);
    app_->bt_reconnecting.lock()->reset();
    bt_wake_starter(services)("Pixel", 1);
    // No session is registered, yet a thread is started: the starter does not check the session,
    // which is left to wake_bt_phone.
    EXPECT_EQ(started, 1);
}

}  // namespace
}  // namespace mirevo
