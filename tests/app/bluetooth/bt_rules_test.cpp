// The pure rules of the Bluetooth side: the address form and service markers, the paired
// devices of a BlueZ read, grouping into phone entries, matching a phone to an entry, the
// learning step's search and the adapter address.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/bluetooth/bt_identifiers.hpp"
#include "app/bluetooth/bt_match.hpp"
#include "app/bluetooth/bt_scan.hpp"
#include "platform/fake/fake_bluetooth_devices.hpp"

namespace mirevo {
namespace {

using platform::BluezAdapter;
using platform::BluezDevice;
using platform::BluezObjects;

// The tests count on app_service_marker being found in this text. Its upper-case spelling is
// written out in the marker test and in the app address test, so a change of the UUID has to reach
// those too.
constexpr const char* app_uuid = "a51c7e00-2b8d-4e19-8f36-5d0c9a7b1e42";
constexpr const char* hog_uuid = "00001812-0000-1000-8000-00805f9b34fb";
constexpr const char* classic_hid_uuid = "00001124-0000-1000-8000-00805f9b34fb";

// A paired device on hci0 whose path follows from its address: "A0:00:00:00:00:01" gives
// dev_A0_00_00_00_00_01. With no UUIDs and a public address it counts as classic only, which the
// tests use for a device that shows no sign of LE.
BluezDevice device(std::string address, std::string name, std::vector<std::string> uuids = {}, bool connected = false,
                   std::string type = "public") {
    BluezDevice out;
    out.path = "/org/bluez/hci0/dev_" + address;
    for (char& c : out.path) {
        if (c == ':') c = '_';
    }
    out.adapter = "/org/bluez/hci0";
    // Moved only now, since the path above is built from it.
    out.address = std::move(address);
    out.address_type = std::move(type);
    out.name = std::move(name);
    out.alias = out.name;
    out.uuids = std::move(uuids);
    out.paired = true;
    out.connected = connected;
    return out;
}

// An accepted address comes back as twelve upper-case digits without colons, the form that ids and
// address sets use. Counting characters is not enough to refuse the bad rows: "AAB:CC:DD:EE:FF:F"
// has twelve digits and five colons but in the wrong places, and "AABBCCDDEEF:" is twelve
// characters long with a colon for its last digit.
TEST(BtAddress, TakesTwelveDigitsOrSixColonPairs) {
    const struct {
        const char* text;
        std::optional<std::string> address;
    } cases[] = {
        {"aabbccddeeff", "AABBCCDDEEFF"},
        {"AA:BB:CC:DD:EE:FF", "AABBCCDDEEFF"},
        {"a0:b1:c2:d3:e4:f5", "A0B1C2D3E4F5"},
        {"00:01:02:03:04:05", "000102030405"},
        {"aabbccddeef", std::nullopt},
        {"aabbccddeeff0", std::nullopt},
        {"AA-BB-CC-DD-EE-FF", std::nullopt},
        {"AAB:CC:DD:EE:FF:F", std::nullopt},
        {"AA:BB:CC:DD:EE:FG", std::nullopt},
        {"AA:BB:CC:DD:EE:F", std::nullopt},
        {"AABBCCDDEEF:", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_bt_address(c.text), c.address) << c.text;
}

// The rows one digit off matter most. A UUID ending in 43 in place of 42 is another service, and
// 10001812 ends like the HID over GATT number but differs in its first digit, so a search for 1812
// alone would wrongly match. An empty list holds no marker.
TEST(BtServiceMarkers, AreFoundInEitherLetterCase) {
    const struct {
        std::vector<std::string> uuids;
        std::string_view marker;
        bool found;
    } cases[] = {
        {{app_uuid}, app_service_marker, true},
        {{"A51C7E00-2B8D-4E19-8F36-5D0C9A7B1E42"}, app_service_marker, true},
        {{"a51c7e00-2b8d-4e19-8f36-5d0c9a7b1e43"}, app_service_marker, false},
        {{"0000110a-0000-1000-8000-00805f9b34fb", hog_uuid}, hid_over_gatt_marker, true},
        {{"10001812-0000-1000-8000-00805f9b34fb"}, hid_over_gatt_marker, false},
        {{classic_hid_uuid}, classic_hid_marker, true},
        {{classic_hid_uuid}, hid_over_gatt_marker, false},
        {{}, app_service_marker, false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_service_marker(c.uuids, c.marker), c.found) << c.uuids.size();
}

// A random address, the HID over GATT service or the app service fills the LE slot. Classic is
// filled for a public address that has the classic HID service or shows no sign of LE; a random
// address does not get it, even with the classic HID service. Devices with LE come first in the
// result, then the classic-only ones, each group in the order read.
TEST(PairedDevices, KeepPairedDevicesWithAnAddressAndSayWhichSlotsTheyFill) {
    BluezObjects objects;
    objects.devices = {
        device("11:11:11:11:11:11", "public plain"),
        device("22:22:22:22:22:22", "random", {}, false, "random"),
        device("33:33:33:33:33:33", "hid over gatt", {hog_uuid}),
        device("44:44:44:44:44:44", "app", {app_uuid}),
        device("55:55:55:55:55:55", "dual", {hog_uuid, classic_hid_uuid}),
        device("66:66:66:66:66:66", "random classic hid", {classic_hid_uuid}, false, "random"),
        device("77:77:77:77:77", "short address"),
        device("not an address", "odd"),
    };
    BluezDevice unpaired = device("88:88:88:88:88:88", "unpaired");
    unpaired.paired = false;
    objects.devices.push_back(unpaired);
    BluezDevice alias_only = device("99:99:99:99:99:99", "");
    alias_only.alias = "from alias";
    objects.devices.push_back(alias_only);

    const std::vector<PairedDevice> paired = list_paired_bt_devices(objects);
    struct Slots {
        std::string name;
        std::string address;
        bool le;
        bool classic;
    };
    const std::vector<Slots> expected = {
        {"random", "222222222222", true, false},
        {"hid over gatt", "333333333333", true, false},
        {"app", "444444444444", true, false},
        {"dual", "555555555555", true, true},
        {"random classic hid", "666666666666", true, false},
        {"public plain", "111111111111", false, true},
        {"from alias", "999999999999", false, true},
    };
    // Fatal on a mismatch, as the loop below indexes paired by the length of expected.
    ASSERT_EQ(paired.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(paired[i].name, expected[i].name) << i;
        EXPECT_EQ(paired[i].address, expected[i].address) << i;
        EXPECT_EQ(paired[i].le, expected[i].le) << expected[i].name;
        EXPECT_EQ(paired[i].classic, expected[i].classic) << expected[i].name;
    }
}

// Pairing does not matter for the app service, but a BlueZ device counts for HID only while it is
// connected and has the input interface. The addresses handed in beside the objects count by
// themselves, with no such device among the objects. Both sets hold the twelve-digit form, which
// lets grouping compare them with device addresses.
TEST(AppAndHidAddresses, ComeFromServicesSysfsAndTheInputInterface) {
    BluezObjects objects;
    BluezDevice unpaired_app = device("0A:00:00:00:00:01", "app, not paired", {"A51C7E00-2B8D-4E19-8F36-5D0C9A7B1E42"});
    unpaired_app.paired = false;
    BluezDevice input_up = device("0A:00:00:00:00:02", "input", {}, true);
    input_up.has_input = true;
    BluezDevice input_down = device("0A:00:00:00:00:03", "input, not connected");
    input_down.has_input = true;
    objects.devices = {unpaired_app, input_up, input_down, device("bad", "bad", {app_uuid})};
    EXPECT_EQ(app_service_addresses(objects), std::set<std::string>{"0A0000000001"});
    // The lower-case colon form becomes 0A0000000009; the two texts that are no address are
    // skipped and do not fail the call.
    EXPECT_EQ(hid_addresses(objects, {"0a:00:00:00:00:09", "not an address", ""}),
              (std::set<std::string>{"0A0000000002", "0A0000000009"}));
}

// One grouping case: the devices, the names given, and the entries expected.
struct GroupCase {
    const char* title;
    std::vector<BluezDevice> devices;
    std::vector<std::string> names;
    std::vector<std::string> hid_uniqs;
    std::vector<BtPhone> expected;
};

// Builds an expected entry. At least one of le and classic must be set: the id is the LE address,
// or the classic one when there is no LE, and reading an empty classic would be undefined. The id
// is copied before either is moved from.
BtPhone entry(std::string name, std::optional<std::string> le, std::optional<std::string> classic, bool ambiguous,
              bool can_unpair, bool connected = false, bool input = false) {
    BtPhone out;
    out.id = le ? *le : *classic;
    out.name = std::move(name);
    out.le = std::move(le);
    out.classic = std::move(classic);
    out.ambiguous = ambiguous;
    out.can_unpair = can_unpair;
    out.connected = connected;
    out.input = input;
    return out;
}

// An entry comes from a device that offers the app service or has a told name. Two entries left
// with one name are both ambiguous, even if both offer the app service, as the two "b" entries do.
// can_unpair needs the app service and a clear name. Where an app device has the name, a plain
// device of that name is dropped and so makes nothing ambiguous.
TEST(GroupBtPhones, FollowTheGroupingRules) {
    // The same address as the hci0 device in its case, but connected. The merged entry is expected
    // connected, so one linked adapter is enough.
    BluezDevice second_adapter = device("C0:00:00:00:00:01", "Pixel", {app_uuid}, true);
    second_adapter.adapter = "/org/bluez/hci1";
    second_adapter.path = "/org/bluez/hci1/dev_C0_00_00_00_00_01";
    // In the input case both devices are connected and only the iPad's address is in the HID list,
    // so only that entry has input. In the sorting case the two "b" entries are read as 03 then 01
    // and come out as 01 then 03.
    const std::vector<GroupCase> cases = {
        {"a dual-mode device gives one entry",
         {device("A0:00:00:00:00:01", "Pixel", {app_uuid, classic_hid_uuid}, true)},
         {},
         {"a0:00:00:00:00:01"},
         {entry("Pixel", "A00000000001", "A00000000001", false, true, true, true)}},
        {"the same phone on two adapters is one entry",
         {device("C0:00:00:00:00:01", "Pixel", {app_uuid}), second_adapter},
         {},
         {},
         {entry("Pixel", "C00000000001", std::nullopt, false, true, true, false)}},
        {"two same-named devices without the app service are both ambiguous",
         {device("B0:00:00:00:00:01", "Galaxy", {hog_uuid}), device("B0:00:00:00:00:02", "Galaxy")},
         {"Galaxy"},
         {},
         {entry("Galaxy", "B00000000001", std::nullopt, true, false),
          entry("Galaxy", std::nullopt, "B00000000002", true, false)}},
        {"a device that only shares an app device's name is dropped",
         {device("D0:00:00:00:00:01", "Pixel", {app_uuid}), device("D0:00:00:00:00:02", "Pixel")},
         {"Pixel"},
         {},
         {entry("Pixel", "D00000000001", std::nullopt, false, true)}},
        {"devices neither named nor offering the app service are left out",
         {device("E0:00:00:00:00:01", "Headphones"), device("E0:00:00:00:00:02", "pixel")},
         {"Pixel"},
         {},
         {}},
        {"connected without a running HID device has no input",
         {device("F0:00:00:00:00:01", "Pixel", {}, true), device("F0:00:00:00:00:02", "iPad", {}, true)},
         {"Pixel", "iPad"},
         {"f0:00:00:00:00:02"},
         {entry("Pixel", std::nullopt, "F00000000001", false, false, true, false),
          entry("iPad", std::nullopt, "F00000000002", false, false, true, true)}},
        {"entries sort by name, then id",
         {device("10:00:00:00:00:03", "b", {app_uuid}), device("10:00:00:00:00:02", "a", {app_uuid}),
          device("10:00:00:00:00:01", "b", {app_uuid}, false, "random")},
         {},
         {},
         {entry("a", "100000000002", std::nullopt, false, true), entry("b", "100000000001", std::nullopt, true, false),
          entry("b", "100000000003", std::nullopt, true, false)}},
    };
    for (const GroupCase& c : cases) {
        BluezObjects objects;
        objects.devices = c.devices;
        const auto phones = group_bt_phones(list_paired_bt_devices(objects), app_service_addresses(objects),
                                            hid_addresses(objects, c.hid_uniqs), c.names);
        EXPECT_EQ(phones, c.expected) << c.title;
    }
}

// An empty list and no list are different answers: the first means the read went well and nothing
// qualifies, the second that the read failed.
TEST(BtScanner, WithNoNamesAndNoAppAddressGivesAnEmptyListWithoutReadingHidDevices) {
    auto devices = std::make_shared<platform::FakeBluetoothDevices>();
    BluezObjects objects;
    objects.devices = {device("A0:00:00:00:00:01", "Pixel", {}, true)};
    devices->set_objects(objects);
    BtScanner scanner(devices, nullptr);
    EXPECT_EQ(scanner.scan({}), std::vector<BtPhone>{});
    EXPECT_EQ(scanner.scan({"Pixel"})->size(), 1u);
    devices->fail_reads(platform::BluetoothError{"", "no bus"});
    EXPECT_EQ(scanner.scan({"Pixel"}), std::nullopt);
}

// A name is usable when exactly one phone tells it and no more than one clear entry bears it. With
// no entry at all it is still usable, which is a separate answer from having one. "Twin" fails
// because two entries bear it though neither is flagged, "Vague" because its single entry is
// flagged ambiguous.
TEST(MatchBtDevice, NeedsAUniqueNameOnOneClearEntry) {
    const std::vector<BtPhone> entries = {
        entry("Pixel", "A00000000001", std::nullopt, false, true),
        entry("Twin", "A00000000002", std::nullopt, false, false),
        entry("Twin", "A00000000003", std::nullopt, false, false),
        entry("Vague", "A00000000004", std::nullopt, true, false),
    };
    const struct {
        std::vector<std::string> names;
        std::string name;
        BtMatch match;
    } cases[] = {
        {{}, "Pixel", BtMatch::unusable},
        {{"Pixel"}, "", BtMatch::unusable},
        {{"Pixel", "Pixel"}, "Pixel", BtMatch::unusable},
        {{"Pixel", "Other"}, "Pixel", BtMatch::usable_with_entry},
        {{"Other"}, "Other", BtMatch::usable_without_entry},
        {{"pixel"}, "pixel", BtMatch::usable_without_entry},
        {{"Twin"}, "Twin", BtMatch::unusable},
        {{"Vague"}, "Vague", BtMatch::unusable},
    };
    for (const auto& c : cases) EXPECT_EQ(match_bt_device(entries, c.names, c.name), c.match) << c.name;
    // The result points into the list passed in, so that list must outlive it.
    EXPECT_EQ(matched_bt_device(entries, {"Pixel"}, "Pixel"), &entries[0]);
}

Phone phone(std::string id, std::string name, std::string model, std::string bt_name,
            std::optional<bool> bonded = std::nullopt) {
    Phone out;
    out.id = std::move(id);
    out.name = std::move(name);
    out.model = std::move(model);
    out.bt_name = std::move(bt_name);
    out.bt_bonded = bonded;
    return out;
}

// Only an explicit true makes a name bonded: "Galaxy" says false and "iPad" says nothing, and both
// stay off the second list. An empty name is left off the first. The order follows the phones.
TEST(PhoneBtNames, ListToldNamesAndBondedOnes) {
    const std::vector<Phone> phones = {phone("a", "A", "m", "Pixel", true), phone("b", "B", "m", ""),
                                       phone("c", "C", "m", "Galaxy", false), phone("d", "D", "m", "iPad")};
    EXPECT_EQ(phone_bt_names(phones), (std::vector<std::string>{"Pixel", "Galaxy", "iPad"}));
    EXPECT_EQ(bonded_phone_bt_names(phones), std::vector<std::string>{"Pixel"});
}

TEST(BtInputSnapshot, AnswersFromTheCopyItWasGiven) {
    const std::vector<Phone> phones = {phone("a", "A", "m", "Pixel"), phone("b", "B", "m", "Idle"),
                                       phone("c", "C", "m", "Keys"), phone("d", "D", "m", "Twin"),
                                       phone("e", "E", "m", "Twin"), phone("f", "F", "m", "")};
    // "Twin" is a single clear entry, connected and with input, so what turns it down is that
    // phones d and e both tell the name.
    std::vector<BtPhone> list = {
        entry("Pixel", "A00000000001", std::nullopt, false, true, true, true),
        entry("Idle", "A00000000002", std::nullopt, false, true, false, false),
        entry("Keys", "A00000000003", std::nullopt, false, true, true, false),
        entry("Twin", "A00000000004", std::nullopt, false, true, true, true),
    };
    const BtInputSnapshot snapshot(list, phones);
    // Connected with input; not connected; connected without input; a name two phones
    // tell; no name.
    const bool expected[] = {true, false, false, false, false, false};
    for (std::size_t i = 0; i < phones.size(); ++i) EXPECT_EQ(snapshot(phones[i]), expected[i]) << phones[i].id;
    // The list changing after the copy does not change the answers of one menu build.
    list[0].connected = false;
    EXPECT_TRUE(snapshot(phones[0]));
    EXPECT_FALSE(BtInputSnapshot(list, phones)(phones[0]));
    // No list (no Bluetooth service): nobody has a link.
    EXPECT_FALSE(BtInputSnapshot(std::nullopt, phones)(phones[0]));
}

// next is a cursor the caller keeps: a call starts there and leaves it past the entry returned, or
// at the end when nothing is found. "Galaxy" is passed over in each run because it has no input.
TEST(FindUnmatchedBtDevice, SkipsEntriesOtherPhonesClaimAndGoesOnFromWhereItStopped) {
    const std::vector<BtPhone> entries = {
        entry("MirevoX", "A00000000001", std::nullopt, false, true, true, true),
        entry("Galaxy", "A00000000002", std::nullopt, false, true, true, false),
        entry("Pixel", "A00000000003", std::nullopt, false, true, true, true),
        entry("Pixel 8", "A00000000004", std::nullopt, false, true, true, true),
        entry("Nokia", "A00000000005", std::nullopt, false, true, true, true),
    };
    const Phone me = phone("me", "My phone", "Pixel 8", "");
    const std::vector<Phone> phones = {
        me,
        phone("other-iphone", "Someone's", "iPhone", ""),  // claims "MirevoX"
        phone("other-pixel", "x", "y", "Pixel"),
        phone("other-nokia", "Nokia", "z", ""),  // claims by its name
    };
    std::size_t next = 0;
    // "Pixel 8" is my own model, which only other phones' claims can take away.
    EXPECT_EQ(find_unmatched_bt_device(entries, next, phones, me), 3u);
    // Goes on at index 4, where "Nokia" is claimed, and so runs off the end.
    EXPECT_EQ(find_unmatched_bt_device(entries, next, phones, me), std::nullopt);
    EXPECT_EQ(next, entries.size());

    next = 0;
    EXPECT_EQ(find_unmatched_bt_device(entries, next, {}, me), 0u);
    EXPECT_EQ(find_unmatched_bt_device(entries, next, {}, me), 2u);
    // A phone whose bt_name is "iPhone" claims "MirevoX" too.
    next = 0;
    EXPECT_EQ(find_unmatched_bt_device(entries, next, {me, phone("o", "o", "o", "iPhone")}, me), 2u);
}

// Adapters without an address are out, then a powered one wins, then the lowest hci number.
// Numbers compare as numbers: hci2 beats hci10, which would come first as text. An unpowered
// adapter is still taken when no powered one has an address.
TEST(DefaultAdapterAddress, PrefersPoweredThenLowestNumberAndKeepsLeadingZeros) {
    const struct {
        const char* title;
        std::vector<BluezAdapter> adapters;
        std::optional<std::string> address;
    } cases[] = {
        {"none", {}, std::nullopt},
        {"leading zeros", {{"/org/bluez/hci0", "00:01:02:03:04:05", true}}, "000102030405"},
        {"powered first",
         {{"/org/bluez/hci0", "00:00:00:00:00:01", false}, {"/org/bluez/hci1", "00:00:00:00:00:02", true}},
         "000000000002"},
        {"lowest number, not lowest text",
         {{"/org/bluez/hci10", "00:00:00:00:00:10", false}, {"/org/bluez/hci2", "00:00:00:00:00:02", false}},
         "000000000002"},
        {"an adapter without an address is passed over",
         {{"/org/bluez/hci0", "", true}, {"/org/bluez/hci1", "AA:BB:CC:DD:EE:FF", false}},
         "AABBCCDDEEFF"},
    };
    for (const auto& c : cases) {
        BluezObjects objects;
        objects.adapters = c.adapters;
        EXPECT_EQ(default_adapter_address(objects), c.address) << c.title;
    }
}

TEST(AdapterAddressCache, KeepsTheLatestReadAndForgetsOnFailure) {
    auto devices = std::make_shared<platform::FakeBluetoothDevices>();
    AdapterAddressCache cache(devices);
    EXPECT_EQ(cache.address(), std::nullopt);
    BluezObjects objects;
    objects.adapters = {{"/org/bluez/hci0", "00:01:02:03:04:05", true}};
    // A ticket marks the place of a read in the order, so results can be ranked however late they
    // arrive. The newer result is stored first, and the older failure that follows must not clear
    // it.
    const auto older = cache.ticket();
    const auto newer = cache.ticket();
    cache.store(newer, objects);
    cache.store_failure(older);  // a slower, older read does not put back what it saw
    EXPECT_EQ(cache.address(), "000102030405");
    devices->fail_reads(platform::BluetoothError{"", "stalled"});
    cache.refresh();
    EXPECT_EQ(cache.address(), std::nullopt);
}

}  // namespace
}  // namespace mirevo
