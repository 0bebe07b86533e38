/*
 * Checks how facts about a network interface are read from a folder laid out like sysfs, and how
 * the adapter object answers by index, address and route. The parameterised cases write one
 * made-up interface into a temporary root and compare what is parsed from it. The later tests go
 * through create_network_adapters, either with such a root or with the machine's own loopback.
 * Those that look up the loopback's index skip when the namespace has none.
 */
#include "platform/network_adapters.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/sysfs_interface.hpp"
#include "platform/network_profiles.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo::platform {
namespace {

namespace fs = std::filesystem;
using mirevo::test::TempFolder;
using mirevo::test::write_bytes;

// One interface folder as the kernel lays it out, with only the entries that are read.
struct SysfsInterface {
    std::string name;
    std::string type;        // content of `type`; empty: no such file
    bool device = false;     // a `device` link to the bus device
    std::string wireless;    // "wireless", "phy80211" or empty
};

void write_interface(const fs::path& root, const SysfsInterface& nic) {
    const fs::path folder = root / nic.name;
    fs::create_directories(folder);
    if (!nic.type.empty()) write_bytes(folder / "type", nic.type);
    // The link leads back to the root, since a link of that name is enough here and no bus device
    // needs to stand behind it.
    if (nic.device) fs::create_directory_symlink(root, folder / "device");
    if (!nic.wireless.empty()) fs::create_directory(folder / nic.wireless);
}

// An empty `expected` means that the whole folder is refused; a type that is merely unfamiliar
// still has an entry.
struct EntryCase {
    SysfsInterface nic;
    std::optional<InterfaceEntry> expected;
};

class SysfsInterfaceEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(SysfsInterfaceEntry, HardwareAndTypeFromTheFolder) {
    TempFolder root;
    write_interface(root.path(), GetParam().nic);
    EXPECT_EQ(read_sysfs_interface(root.path(), GetParam().nic.name), GetParam().expected);
}

// Type 1 covers wired and wireless alike, so wlp2s0 and wlan1 differ from enp3s0 only by their
// `wireless` or `phy80211` folder. docker0 has type 1 too, but without a `device` link it does not
// count as hardware. The number 32 is readable and becomes if_type_other, while a missing file or
// the text "ether" gives no entry at all.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, SysfsInterfaceEntry,
    ::testing::Values(
        EntryCase{{"enp3s0", "1\n", true, ""}, InterfaceEntry{true, if_type_ethernet, "enp3s0"}},
        EntryCase{{"wlp2s0", "1\n", true, "wireless"}, InterfaceEntry{true, if_type_ieee80211, "wlp2s0"}},
        EntryCase{{"wlan1", "1\n", true, "phy80211"}, InterfaceEntry{true, if_type_ieee80211, "wlan1"}},
        EntryCase{{"docker0", "1\n", false, ""}, InterfaceEntry{false, if_type_ethernet, "docker0"}},
        EntryCase{{"wg0", "65534\n", false, ""}, InterfaceEntry{false, if_type_tunnel, "wg0"}},
        EntryCase{{"ppp0", "512\n", false, ""}, InterfaceEntry{false, if_type_ppp, "ppp0"}},
        EntryCase{{"lo", "772\n", false, ""}, InterfaceEntry{false, if_type_loopback, "lo"}},
        EntryCase{{"ib0", "32\n", true, ""}, InterfaceEntry{true, if_type_other, "ib0"}},
        EntryCase{{"notype", "", true, ""}, std::nullopt},
        EntryCase{{"badtype", "ether\n", true, ""}, std::nullopt}));

TEST(SysfsInterfaceEntry, NamesThatAreNotOneFolderAreRefused) {
    TempFolder root;
    write_interface(root.path(), {"eth0", "1\n", true, ""});
    write_bytes(root.path() / "type", "1\n");  // so that "." or "" would find a type file
    for (const std::string name : {"", ".", "..", "eth0/..", "../eth0", "absent"}) {
        // The folder passed in resolves back to the root by way of eth0. A lookup that simply
        // joined the name would turn "", "." and "eth0/.." into the root itself and read the type
        // file placed there. "absent" is a proper name with no folder behind it, and gets the same
        // empty answer.
        EXPECT_EQ(read_sysfs_interface(root.path() / "eth0" / "..", name), std::nullopt) << name;
    }
}

TEST(LinuxNetworkAdapters, FactsOfAnIndexComeFromTheGivenFolder) {
    const unsigned lo = ::if_nametoindex("lo");
    if (lo == 0) GTEST_SKIP() << "no loopback interface in this network namespace";
    TempFolder root;
    // The fixture says something the real loopback never would.
    write_interface(root.path(), {"lo", "1\n", true, "wireless"});
    const auto adapters = create_network_adapters({.sysfs_net = root.path()});
    // The index is the real one of lo, yet the answer is wireless hardware, which can only have
    // come from the given folder.
    EXPECT_EQ(adapters->interface_entry(lo), (InterfaceEntry{true, if_type_ieee80211, "lo"}));
    // Zero is what if_nametoindex returns for a name it does not find, so it must not match an
    // interface.
    EXPECT_EQ(adapters->interface_entry(0), std::nullopt);
    EXPECT_EQ(adapters->interface_entry(0x7FFFFFF0), std::nullopt);
}

TEST(LinuxNetworkAdapters, TheRealLoopbackIsVirtual) {
    const unsigned lo = ::if_nametoindex("lo");
    if (lo == 0) GTEST_SKIP() << "no loopback interface in this network namespace";
    // With no options given, the facts come from the machine's own sysfs, so this test needs it
    // mounted as well.
    if (!fs::exists("/sys/class/net/lo")) GTEST_SKIP() << "sysfs is not mounted";
    EXPECT_EQ(create_network_adapters()->interface_entry(lo), (InterfaceEntry{false, if_type_loopback, "lo"}));
}

TEST(LinuxNetworkAdapters, ListsTheLoopbackAddress) {
    const unsigned lo = ::if_nametoindex("lo");
    if (lo == 0) GTEST_SKIP() << "no loopback interface in this network namespace";
    const auto addresses = create_network_adapters()->interface_addresses();
    const InterfaceAddress loopback{.name = "lo", .index = lo, .address = {127, 0, 0, 1}, .preferred = true};
    // The loopback can hold several addresses, so the wanted entry is searched for among the
    // results and neither its position nor their number is fixed.
    if (std::ranges::none_of(addresses, [](const auto& a) { return a.name == "lo"; }))
        GTEST_SKIP() << "the loopback interface has no IPv4 address here";
    EXPECT_NE(std::ranges::find(addresses, loopback), addresses.end());
}

TEST(LinuxNetworkAdapters, RouteProbeTowardsLoopbackAnswersTheLoopbackAddress) {
    // Connecting the UDP socket only picks a route; the probe sends nothing, and here the
    // target is loopback so nothing could leave the machine anyway.
    const auto adapters = create_network_adapters({.route_target = {127, 0, 0, 1}, .route_port = 9});
    // For a loopback target the kernel picks the loopback address as the source, so the answer is
    // known whatever other routes the machine has.
    EXPECT_EQ(adapters->route_local_address(), (Ipv4Address{127, 0, 0, 1}));
}

// Real-looking names and an empty one all get no category, so callers on Linux have to cope with
// an unknown one.
TEST(LinuxNetworkProfiles, TheCategoryIsNeverKnown) {
    const auto profiles = create_network_profiles();
    for (const std::string id : {"lo", "eth0", "wlan0", ""}) EXPECT_EQ(profiles->network_category(id), std::nullopt);
}

}  // namespace
}  // namespace mirevo::platform
