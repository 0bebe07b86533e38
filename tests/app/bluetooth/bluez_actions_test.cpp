// Wake, unpair and the monitor against python3-dbusmock's bluez5 template on the private
// system bus, with bluetoothd's timing: the link coming up while the wake waits, Connects
// that a sleeping phone misses, the deadline, pairings removed (a connected phone's once
// its link is down), already gone or refused, the monitor with a stopped and with a
// stalled bluetoothd, and a stopped one that nobody starts by bus activation.
#include "tests/app/bluetooth/bluez_mock.hpp"

#if defined(MIREVO_TEST_HAVE_GIO)

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/bluetooth/bt_unpair.hpp"
#include "app/commands/task_runner.hpp"
#include "tests/app/bluetooth/bt_fixture.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;

// These tests drive the real BlueZ client, the wake, the unpair command and the monitor from the
// outside, while the mock on the private bus changes the other side. The fixture gives each test a
// fresh mock holding one adapter and one paired device, so no state passes between tests through
// BlueZ. Outcomes are read from the shared phone list, the recorded events and the tray counts,
// and the monitor moves only when a test calls its pass. The address has colons here, as the mock
// wants it; the program's own calls take the same address as "AABBCC000001".
constexpr const char* pixel = "AA:BB:CC:00:00:01";

// Runs the task inside spawn, on the caller's thread, so the unpair work is over when bt_unpair
// returns. The tests rely on this to read the answer and to measure the time without waiting on
// another thread.
class InlineRunner final : public TaskRunner {
public:
    void spawn(std::move_only_function<void()> task) override { task(); }
};

// The mock must own org.bluez before the client is used, and the client, scanner and monitor are
// built on top of each other in that order. The adapter and device are added last, through the
// running mock.
class BluezActionsTest : public test::BtFixture {
protected:
    void SetUp() override {
        auto& bus = test::PrivateSystemBus::get();
        // A skip leaves SetUp here, with the client, scanner and monitor still null. GoogleTest
        // still calls TearDown, whose resets do nothing on null pointers.
        if (!bus.skip_reason.empty()) GTEST_SKIP() << bus.skip_reason;
        ASSERT_TRUE(mock_.start()) << "the bluez5 mock did not come up";
        bluez_ = platform::create_bluez_devices();
        start({test::bt_phone(1, "Pixel", true)});
        scanner_ = std::make_shared<BtScanner>(bluez_, cache_);
        monitor_ = std::make_unique<BtMonitor>(app_, scanner_, host_);
        mock_.add_adapter("hci0");
        // Yields "/org/bluez/hci0/dev_AA_BB_CC_00_00_01", the object path that later calls on this
        // device need.
        path_ = mock_.add_paired(pixel, "Pixel");
        mock_.set_uuids(path_, {test::app_uuid});
    }
    // Releases the users before what they use: the monitor was given the scanner, and the scanner
    // the client. The mock is a member and stops only when the fixture is destroyed, so the
    // service is still there while these go.
    void TearDown() override {
        monitor_.reset();
        scanner_.reset();
        bluez_.reset();
    }

    // The outer optional tells whether a reply came at all, the inner result whether it was a
    // success or an error text. The reply lambda holds a reference to the local `answer`, which
    // works because InlineRunner finishes the task before this returns.
    std::optional<CommandReply> unpair(const std::string& id) {
        BtUnpairCommands commands(app_, scanner_, events_, shell_, log_, std::make_shared<InlineRunner>());
        std::optional<CommandReply> answer;
        commands.bt_unpair(id, ReplySlot([&](CommandReply reply) { answer = std::move(reply); }));
        return answer;
    }

    test::BluezMock mock_;
    std::shared_ptr<platform::BluetoothDevices> bluez_;
    std::string path_;
};

TEST_F(BluezActionsTest, AWakeIsLinkedWhenTheDeviceConnectsWhileItWaits) {
    // By default the mock fails every Connect call, so the link can come up only through this
    // thread. The jthread joins at the end of the test, before the fixture's mock is destroyed.
    std::jthread connector([this] {
        std::this_thread::sleep_for(1s);
        mock_.connect(pixel);
    });
    const auto began = std::chrono::steady_clock::now();
    const auto linked = wake_bt_device(*bluez_, "AABBCC000001", WakeTiming{.deadline = 8s, .hold = 100ms, .poll = 250ms});
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(linked.has_value()) << linked.error();
    EXPECT_TRUE(*linked);
    EXPECT_GE(took, 1s);
    // Well below the 8 s deadline, which shows that the wake ended on seeing the link and not by
    // running out of time.
    EXPECT_LT(took, 6s);
}

TEST_F(BluezActionsTest, AWakeEndsUnlinkedAtTheDeadline) {
    const WakeTiming timing{.deadline = 1500ms, .hold = 100ms, .poll = 250ms};
    const auto began = std::chrono::steady_clock::now();
    // An error result does not compare equal to false, so this also demands that the wake ran to
    // its end without failing.
    EXPECT_EQ(wake_bt_device(*bluez_, "AABBCC000001", timing), false);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, timing.deadline);
    // Ends near its deadline; the slack is for a busy machine's D-Bus round trips.
    EXPECT_LT(took, timing.deadline + platform::bluez_adapter_bound + 3s);
}

TEST_F(BluezActionsTest, AReconnectWithABadAddressClearsTheClaim) {
    *app_->bt_reconnecting.lock() = "AABBCC00000G";
    // The final "G" is not a hex digit, so there is no device to wake. The claim set above must
    // still be cleared, or the phone would go on showing as reconnecting; the phone list keeps its
    // one entry.
    reconnect_bt_phone(wake_services(), "AABBCC00000G");
    EXPECT_EQ(*app_->bt_reconnecting.lock(), std::nullopt);
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
    ASSERT_TRUE(app_->bt_phones.lock()->has_value());
    EXPECT_EQ((*app_->bt_phones.lock())->size(), 1u);
}

TEST_F(BluezActionsTest, UnpairRemovesThePairingAndRescans) {
    auto answer = unpair("AABBCC000001");
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value()) << answer->error();
    // An empty list means that an adapter was read and has no phones; no list at all (nullopt)
    // would mean that there is no adapter.
    EXPECT_EQ(*app_->bt_phones.lock(), std::vector<BtPhone>{});
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
    // Already removed: nothing left to remove, still a success.
    answer = unpair("AABBCC000001");
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->has_value());
}

TEST_F(BluezActionsTest, UnpairRefusedByBluezAnswersItsText) {
    mock_.replace_method("/org/bluez/hci0", "org.bluez.Adapter1", "RemoveDevice", "o",
                         "raise dbus.exceptions.DBusException('Not allowed', name='org.bluez.Error.AccessDenied')");
    auto answer = unpair("AABBCC000001");
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    // The words in brackets follow the error's name, AccessDenied; the message "Not allowed" does
    // not appear in the answer.
    EXPECT_EQ(answer->error(), "Bluetooth did not remove the pairing (access denied).");
    EXPECT_EQ((*app_->bt_phones.lock())->size(), 1u);
}

TEST_F(BluezActionsTest, AWakeStartsConnectAgainUntilASleepingPhoneAnswers) {
    // Two pages missed, as a phone waking from sleep does; a single Connect would end
    // unlinked at the deadline.
    mock_.set_connect_failures(2, 300ms);
    // The third Connect is the one that brings the link up. Two failures of 300 ms and the 500 ms
    // retry spacing take only a small part of the 8 s.
    const auto linked = wake_bt_device(*bluez_, "AABBCC000001",
                                       WakeTiming{.deadline = 8s, .hold = 100ms, .poll = 100ms, .retry = 500ms});
    ASSERT_TRUE(linked.has_value()) << linked.error();
    EXPECT_TRUE(*linked);
}

TEST_F(BluezActionsTest, UnpairOfAConnectedPhoneIsReportedRemovedOnceTheLinkIsDown) {
    mock_.connect(pixel);
    // Brings the list in step with BlueZ first, so that the phone is known as connected. The
    // events of this pass are then dropped, and the checks below see only what the unpair caused.
    EXPECT_EQ(monitor_->pass(), bt_monitor_round);
    ASSERT_EQ((*app_->bt_phones.lock())->size(), 1u);
    EXPECT_TRUE((**app_->bt_phones.lock())[0].connected);
    (void)events_->take();
    const auto began = std::chrono::steady_clock::now();
    auto answer = unpair("AABBCC000001");
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value()) << answer->error();
    EXPECT_TRUE((*answer)->is_null());
    // bluetoothd answered once the link was down, 2 s on (and within the removal's bound,
    // or the answer would be the timeout's).
    EXPECT_GE(took, 2s);
    EXPECT_EQ(*app_->bt_phones.lock(), std::vector<BtPhone>{});
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
    EXPECT_EQ(shell_->take(), std::vector<std::string>{"tray"});
    // The monitor finds the list in step and leaves the tray alone.
    const int trays = host_->trays.load();
    EXPECT_EQ(monitor_->pass(), bt_monitor_round);
    EXPECT_EQ(host_->trays.load(), trays);
}

TEST_F(BluezActionsTest, UnpairIsDoneWhenTheDeviceGoesThoughTheAnswerNeverComes) {
    mock_.connect(pixel);
    // The link drops after 500 ms and the negative second value means that no answer is ever sent,
    // so the device's disappearance is the only sign of success.
    mock_.set_remove_timing(500ms, -1ms);
    // Waiting for the answer would end at the bound with the timeout's text.
    auto answer = unpair("AABBCC000001");
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value()) << answer->error();
    EXPECT_EQ(*app_->bt_phones.lock(), std::vector<BtPhone>{});
}

TEST_F(BluezActionsTest, UnpairThatBluezNeitherAnswersNorDoesEndsAtItsBound) {
    mock_.connect(pixel);
    // A link drop at 60 s lies far beyond the removal's bound, so within the test neither the
    // device goes nor an answer comes.
    mock_.set_remove_timing(60s, 0ms);
    const auto began = std::chrono::steady_clock::now();
    auto answer = unpair("AABBCC000001");
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), "Bluetooth did not answer: Timeout was reached");
    EXPECT_GE(took, platform::bluez_remove_bound);
    // The scan bound is added because the command also reads BlueZ's objects besides removing; the
    // 3 s are slack for a busy machine.
    EXPECT_LT(took, platform::bluez_remove_bound + platform::bluez_scan_bound + 3s);
    EXPECT_EQ((*app_->bt_phones.lock())->size(), 1u);
}

TEST_F(BluezActionsTest, UnpairOfAPhoneConnectedOnTwoAdaptersRemovesBoth) {
    mock_.add_adapter("hci1");
    const std::string second = mock_.add_paired(pixel, "Pixel", "hci1");
    mock_.set_uuids(second, {test::app_uuid});
    mock_.connect(pixel);
    mock_.connect(pixel, "hci1");
    EXPECT_EQ(monitor_->pass(), bt_monitor_round);
    // BlueZ has two device objects here, one per adapter, but the same address makes them one
    // phone in the list.
    ASSERT_EQ((*app_->bt_phones.lock())->size(), 1u);
    auto answer = unpair("AABBCC000001");
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value()) << answer->error();
    EXPECT_EQ(*app_->bt_phones.lock(), std::vector<BtPhone>{});
    // Asks BlueZ itself, since the program's list alone would not show which objects were removed.
    const auto left = bluez_->managed_objects(platform::bluez_scan_bound);
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->devices.empty());
}

TEST_F(BluezActionsTest, ConnectedDevicesAreRemovedSideBySideWithinOneBound) {
    // Each link takes 3 s to drop; one after the other would pass the 4 s bound.
    mock_.set_remove_timing(3s, 0ms);
    mock_.add_adapter("hci1");
    const std::string second = mock_.add_paired(pixel, "Pixel", "hci1");
    mock_.connect(pixel);
    mock_.connect(pixel, "hci1");
    // Results come back in the order of the requests. The last two, an unknown device and a
    // malformed path, must each get their own error without spoiling the two real removals.
    const auto results = bluez_->remove_devices({{"/org/bluez/hci0", path_},
                                                 {"/org/bluez/hci1", second},
                                                 {"/org/bluez/hci0", "/org/bluez/hci0/dev_AA_BB_CC_00_00_09"},
                                                 {"/org/bluez/hci0", "not a path"}},
                                                4s);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_TRUE(results[0].has_value()) << results[0].error().message;
    EXPECT_TRUE(results[1].has_value()) << results[1].error().message;
    ASSERT_FALSE(results[2].has_value());
    EXPECT_EQ(results[2].error().name, "org.bluez.Error.DoesNotExist");
    ASSERT_FALSE(results[3].has_value());
    EXPECT_EQ(results[3].error().message, "not an object path");
}

TEST_F(BluezActionsTest, AStoppedServiceTakesTheListAwayAndAStalledOneKeepsIt) {
    // Settles the list first, so that the tray counts below measure only what the stall, the stop
    // and the restart change.
    EXPECT_EQ(monitor_->pass(), bt_monitor_round);
    const auto list = *app_->bt_phones.lock();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    const int trays = host_->trays.load();

    // Stalled: nothing is known, nothing changes.
    mock_.pause();
    EXPECT_EQ(monitor_->pass(), bt_monitor_retry);
    EXPECT_EQ(*app_->bt_phones.lock(), list);
    EXPECT_EQ(host_->trays.load(), trays);
    mock_.resume();

    // Stopped: no adapter, and the list says so.
    mock_.stop();
    EXPECT_EQ(monitor_->pass(), bt_monitor_retry);
    EXPECT_EQ(*app_->bt_phones.lock(), std::nullopt);
    EXPECT_EQ(host_->trays.load(), trays + 1);
    EXPECT_EQ(cache_->address(), std::nullopt);

    ASSERT_TRUE(mock_.start());
    mock_.add_adapter("hci0");
    EXPECT_EQ(monitor_->pass(), bt_monitor_round);
    // The restarted mock knows no devices, so the list goes from none to empty, and that change
    // updates the tray once more.
    EXPECT_EQ(*app_->bt_phones.lock(), std::vector<BtPhone>{});
    EXPECT_EQ(host_->trays.load(), trays + 2);
}

TEST(BluezActivation, NoCallStartsAStoppedBluetoothdByActivation) {
    if (access(test::mock_dbus_daemon, X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    test::ActivatingBus bus;
    ASSERT_FALSE(bus.address.empty()) << "the activating bus did not start";
    const char* before = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied, because the setenv below may invalidate the pointer that getenv gave.
    const std::string saved = before != nullptr ? before : "";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
    {
        // Created after the variable is set, so that the client finds the activating bus, and gone
        // at the end of this block, before the old value is put back.
        const auto devices = platform::create_bluez_devices();
        const auto read = devices->managed_objects(platform::bluez_scan_bound);
        ASSERT_FALSE(read.has_value());
        EXPECT_TRUE(read.error().not_running) << read.error().name << ": " << read.error().message;
        EXPECT_FALSE(devices->device_connected("/org/bluez/hci0/dev_AA", platform::bluez_adapter_bound).has_value());
        EXPECT_FALSE(devices->remove_device("/org/bluez/hci0", "/org/bluez/hci0/dev_AA", platform::bluez_adapter_bound)
                         .has_value());
        const auto connecting = devices->connect_device("/org/bluez/hci0/dev_AA");
        // connect_device returns before the call is over, so its end is polled for; an attempt
        // that never ended would fail the check below after 5 s.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!connecting->ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(connecting->ended());
    }
    if (saved.empty()) {
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    } else {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    }
    // Has to come before the direct call below, which leaves the same mark on purpose.
    EXPECT_FALSE(std::filesystem::exists(bus.mark())) << "bluetoothd was started by activation";

    // The bus does activate when asked to: the check above can see a start.
    GDBusConnection* direct = g_dbus_connection_new_for_address_sync(
        bus.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(direct, nullptr);
    // This call lacks the no-auto-start flag, so the bus runs the service's command. That command
    // only leaves the mark and never takes the name, so the reply may be null and is not checked.
    GVariant* reply = g_dbus_connection_call_sync(direct, "org.bluez", "/", "org.freedesktop.DBus.ObjectManager",
                                                  "GetManagedObjects", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    g_object_unref(direct);
    EXPECT_TRUE(std::filesystem::exists(bus.mark()));
}

}  // namespace
}  // namespace mirevo

#endif
