// Unpair over faked BlueZ: what is removed, what is refused and how, and the command that
// rescans and answers from the blocking pool.
#include "app/bluetooth/bt_unpair.hpp"

#include "app/commands/task_runner.hpp"
#include "tests/app/bluetooth/bt_fixture.hpp"

namespace mirevo {
namespace {

using test::bluez_device;
using test::bt_phone;

// Runs every task at once, on the calling thread.
class InlineRunner final : public TaskRunner {
public:
    // The task has ended when spawn returns, so the tests can read the answer straight after the
    // command without waiting.
    void spawn(std::move_only_function<void()> task) override { task(); }
};

class BtUnpairTest : public test::BtFixture {
protected:
    // The two names stand for what the phones tell; a device with another name reaches the scan
    // only through the app service. known holds the addresses of the entry as it was shown.
    std::expected<void, std::string> unpair(const std::string& id, std::vector<std::string> known = {}) {
        return unpair_bt_phone(*scanner_, {"Pixel", "Galaxy"}, id, known);
    }
};

// Removal goes by address over all adapters, so one id takes away the pairing on hci0 and on hci1,
// each recorded as adapter then device path. The "Galaxy" device has another address and is not
// touched.
TEST_F(BtUnpairTest, RemovesEveryPairingOfAClearAppEntry) {
    platform::BluezDevice second = bluez_device("A0:00:00:00:00:01", "Pixel");
    second.path = "/org/bluez/hci1/dev_A0_00_00_00_00_01";
    second.adapter = "/org/bluez/hci1";
    // A device with an address of the wrong form is passed over; it does not fail the read.
    platform::BluezDevice odd = bluez_device("A0:00:00:00:00:09", "Pixel");
    odd.address = "A0:00:00:00:00";
    set_devices({odd, bluez_device("A0:00:00:00:00:01", "Pixel"), second, bluez_device("A0:00:00:00:00:02", "Galaxy")});
    EXPECT_TRUE(unpair("A00000000001").has_value());
    EXPECT_EQ(devices_->removals(),
              (std::vector<std::string>{"/org/bluez/hci0 /org/bluez/hci0/dev_A0_00_00_00_00_01",
                                        "/org/bluez/hci1 /org/bluez/hci1/dev_A0_00_00_00_00_01"}));
}

// A refusal that comes from the entry itself has one text, whether the app service is missing or
// the name is shared. For a failed removal the BlueZ error name picks the reason, with "failed"
// also given for an unfamiliar name; an empty name means there was no answer, and the message is
// quoted.
TEST_F(BtUnpairTest, AnswersEachRefusalWithItsText) {
    set_devices({bluez_device("A0:00:00:00:00:01", "Pixel"), bluez_device("A0:00:00:00:00:02", "Galaxy", false),
                 bluez_device("A0:00:00:00:00:03", "Twin"), bluez_device("A0:00:00:00:00:04", "Twin")});
    EXPECT_EQ(unpair("A00000000002").error(), unpair_use_settings);  // no app service
    // No names are told here: both "Twin" devices are found by their app service, and sharing a
    // name makes them ambiguous.
    EXPECT_EQ(unpair_bt_phone(*scanner_, {}, "A00000000003", {}).error(), unpair_use_settings);  // ambiguous
    const struct {
        platform::BluetoothError error;
        std::string text;
    } cases[] = {
        {{"org.bluez.Error.AccessDenied", "denied"}, "Bluetooth did not remove the pairing (access denied)."},
        {{"org.bluez.Error.InProgress", "busy"}, "Bluetooth did not remove the pairing (operation already in progress)."},
        {{"org.bluez.Error.Failed", "x"}, "Bluetooth did not remove the pairing (failed)."},
        {{"org.bluez.Error.SomethingNew", "x"}, "Bluetooth did not remove the pairing (failed)."},
        {{"", "Timeout was reached"}, "Bluetooth did not answer: Timeout was reached"},
    };
    for (const auto& c : cases) {
        devices_->fail_removals(c.error);
        EXPECT_EQ(unpair("A00000000001").error(), c.text) << c.error.name;
    }
    // A pairing that is already gone is the wanted end state, so this error counts as success.
    devices_->fail_removals(platform::BluetoothError{"org.bluez.Error.DoesNotExist", "gone"});
    EXPECT_TRUE(unpair("A00000000001").has_value());
    devices_->fail_reads(platform::BluetoothError{"", "no bus"});
    EXPECT_EQ(unpair("A00000000001").error(), unpair_read_failed);
}

TEST_F(BtUnpairTest, AnIdMissingFromTheScanIsRemovedOnlyWhenNoneOfItsAddressesIsPaired) {
    // Still paired under a name that no phone tells any more: not removed, and not said so.
    set_devices({bluez_device("A0:00:00:00:00:01", "Renamed", false)});
    // No known addresses are given, so the id itself is what is found still paired.
    EXPECT_EQ(unpair("A00000000001").error(), unpair_use_settings);
    // The shown entry's other address is still paired.
    EXPECT_EQ(unpair("A00000000009", {"A00000000009", "A00000000001"}).error(), unpair_use_settings);
    // With nothing paired, the id and its known address are both gone, which is success with no
    // removal asked.
    set_devices({});
    EXPECT_TRUE(unpair("A00000000001", {"A00000000001"}).has_value());
    EXPECT_TRUE(devices_->removals().empty());
}

TEST_F(BtUnpairTest, TheCommandLogsRescansEmitsAndAnswers) {
    start({bt_phone(1, "Pixel", true)});
    set_devices({bluez_device("A0:00:00:00:00:01", "Pixel")});
    BtUnpairCommands commands(app_, scanner_, events_, shell_, log_, std::make_shared<InlineRunner>());
    std::optional<CommandReply> answer;
    commands.bt_unpair("A00000000001", ReplySlot([&](CommandReply reply) { answer = std::move(reply); }));
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value()) << answer->error();
    EXPECT_TRUE((*answer)->is_null());
    // The rescan leaves an empty list, not a missing one: Bluetooth answered and no phone is
    // paired.
    EXPECT_EQ(*app_->bt_phones.lock(), std::vector<BtPhone>{});
    // take empties the record, so the same check after the refusal counts only what the refusal
    // caused.
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
    EXPECT_EQ(shell_->take(), std::vector<std::string>{"tray"});
    ASSERT_EQ(log_->entries().size(), 1u);
    EXPECT_EQ(log_->entries()[0].message, "bt:unpair");

    // A refusal still rescans and emits.
    set_devices({bluez_device("A0:00:00:00:00:02", "Pixel", false)});
    answer.reset();
    commands.bt_unpair("A00000000002", ReplySlot([&](CommandReply reply) { answer = std::move(reply); }));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error(), unpair_use_settings);
    // Without the app service the device still has an entry, through the told name "Pixel".
    EXPECT_EQ((*app_->bt_phones.lock())->size(), 1u);
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
    EXPECT_EQ(shell_->take(), std::vector<std::string>{"tray"});
}

TEST_F(BtUnpairTest, TheTrayFollowsAnUnpairThatTheMonitorFindsAlreadyInStep) {
    // The monitor has shown the phone; the unpair stores the list without it, so the
    // monitor's next pass sees no change and wakes nobody: the unpair's own refresh is
    // what takes the phone out of the tray.
    start({bt_phone(1, "Pixel", true)});
    set_devices({bluez_device("A0:00:00:00:00:01", "Pixel", true, true)});
    // Puts the connected phone in the list and the tray, which is the single tray call counted
    // next.
    ASSERT_EQ(monitor_->pass(), bt_monitor_round);
    ASSERT_EQ(host_->trays.load(), 1);
    BtUnpairCommands commands(app_, scanner_, events_, shell_, log_, std::make_shared<InlineRunner>());
    std::optional<CommandReply> answer;
    commands.bt_unpair("A00000000001", ReplySlot([&](CommandReply reply) { answer = std::move(reply); }));
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    EXPECT_EQ(shell_->take(), std::vector<std::string>{"tray"});
    ASSERT_EQ(monitor_->pass(), bt_monitor_round);
    EXPECT_EQ(host_->trays.load(), 1);
    EXPECT_EQ(*app_->bt_phones.lock(), std::vector<BtPhone>{});
}

TEST_F(BtUnpairTest, AStoppedServiceAnswersTheReadFailureAndTakesTheListAway) {
    start({bt_phone(1, "Pixel", true)});
    *app_->bt_phones.lock() = std::vector<BtPhone>{BtPhone{.id = "A00000000001", .name = "Pixel"}};
    devices_->fail_reads(platform::BluetoothError{.name = "org.freedesktop.DBus.Error.NameHasNoOwner",
                                                  .message = "no owner",
                                                  .not_running = true});
    BtUnpairCommands commands(app_, scanner_, events_, shell_, log_, std::make_shared<InlineRunner>());
    std::optional<CommandReply> answer;
    commands.bt_unpair("A00000000001", ReplySlot([&](CommandReply reply) { answer = std::move(reply); }));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error(), unpair_read_failed);
    // No list at all, unlike the empty list of a good rescan: with the service stopped, the entry
    // put in above can no longer be vouched for. The tray refresh and the change event follow even
    // though the command failed.
    EXPECT_EQ(*app_->bt_phones.lock(), std::nullopt);
    EXPECT_EQ(shell_->take(), std::vector<std::string>{"tray"});
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
}

}  // namespace
}  // namespace mirevo
