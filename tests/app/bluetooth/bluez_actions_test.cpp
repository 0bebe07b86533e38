// Wake, unpair and the monitor against python3-dbusmock's bluez5 template on the private
// system bus: the link coming up while the wake waits, the deadline, pairings removed,
// already gone or refused, and the monitor keeping its list while the service is gone.
#include "tests/app/bluetooth/bluez_mock.hpp"

#if defined(MIREVO_TEST_HAVE_GIO)

#include <chrono>
#include <thread>

#include "app/bluetooth/bt_unpair.hpp"
#include "app/commands/task_runner.hpp"
#include "tests/app/bluetooth/bt_fixture.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;

constexpr const char* pixel = "AA:BB:CC:00:00:01";

class InlineRunner final : public TaskRunner {
public:
    void spawn(std::move_only_function<void()> task) override { task(); }
};

class BluezActionsTest : public test::BtFixture {
protected:
    void SetUp() override {
        auto& bus = test::PrivateSystemBus::get();
        if (!bus.skip_reason.empty()) GTEST_SKIP() << bus.skip_reason;
        ASSERT_TRUE(mock_.start()) << "the bluez5 mock did not come up";
        bluez_ = platform::create_bluez_devices();
        start({test::bt_phone(1, "Pixel", true)});
        scanner_ = std::make_shared<BtScanner>(bluez_, cache_);
        monitor_ = std::make_unique<BtMonitor>(app_, scanner_, host_);
        mock_.add_adapter("hci0");
        path_ = mock_.add_paired(pixel, "Pixel");
        mock_.set_uuids(path_, {test::app_uuid});
    }
    void TearDown() override {
        monitor_.reset();
        scanner_.reset();
        bluez_.reset();
    }

    std::optional<CommandReply> unpair(const std::string& id) {
        BtUnpairCommands commands(app_, scanner_, events_, log_, std::make_shared<InlineRunner>());
        std::optional<CommandReply> answer;
        commands.bt_unpair(id, ReplySlot([&](CommandReply reply) { answer = std::move(reply); }));
        return answer;
    }

    test::BluezMock mock_;
    std::shared_ptr<platform::BluetoothDevices> bluez_;
    std::string path_;
};

TEST_F(BluezActionsTest, AWakeIsLinkedWhenTheDeviceConnectsWhileItWaits) {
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
    EXPECT_LT(took, 6s);
}

TEST_F(BluezActionsTest, AWakeEndsUnlinkedAtTheDeadline) {
    const WakeTiming timing{.deadline = 1500ms, .hold = 100ms, .poll = 250ms};
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(wake_bt_device(*bluez_, "AABBCC000001", timing), false);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, timing.deadline);
    // Ends near its deadline; the slack is for a busy machine's D-Bus round trips.
    EXPECT_LT(took, timing.deadline + platform::bluez_adapter_bound + 3s);
}

TEST_F(BluezActionsTest, AReconnectWithABadAddressClearsTheClaim) {
    *app_->bt_reconnecting.lock() = "AABBCC00000G";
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
    EXPECT_EQ(answer->error(), "Bluetooth did not remove the pairing (access denied).");
    EXPECT_EQ((*app_->bt_phones.lock())->size(), 1u);
}

TEST_F(BluezActionsTest, TheMonitorKeepsItsListWhileTheServiceIsGoneAndRetriesAfterFiveSeconds) {
    EXPECT_EQ(monitor_->pass(), bt_monitor_round);
    const auto list = *app_->bt_phones.lock();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    mock_.stop();
    EXPECT_EQ(monitor_->pass(), bt_monitor_retry);
    EXPECT_EQ(*app_->bt_phones.lock(), list);
    ASSERT_TRUE(mock_.start());
    mock_.add_adapter("hci0");
    EXPECT_EQ(monitor_->pass(), bt_monitor_round);
    EXPECT_EQ(*app_->bt_phones.lock(), std::vector<BtPhone>{});
}

}  // namespace
}  // namespace mirevo

#endif
