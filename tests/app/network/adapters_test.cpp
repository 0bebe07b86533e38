/*
 * Checks how a set of network interfaces turns into the adapter list, which adapters count as
 * virtual, and what network profile and medium are reported for one. The list and network tests
 * lay out Nic records in a NetworkFixture, then query the status object it hands out, so the
 * layout has to be complete before the query. The virtual-adapter check and the JSON output need
 * no fixture and are called directly. Most rules are held in parameter tables, where each row is a
 * separate test.
 */
#include "app/network/adapters.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/network/network_json.hpp"
#include "tests/app/network/network_fixture.hpp"

namespace mirevo {
namespace {

using platform::Ipv4Address;
using test::Nic;

constexpr Ipv4Address wifi_address{192, 168, 1, 20};
constexpr Ipv4Address ethernet_address{10, 0, 0, 5};
constexpr Ipv4Address wsl_address{172, 20, 0, 1};

const Nic wifi{.name = "Wi-Fi", .index = 3, .address = wifi_address, .type = platform::if_type_ieee80211};
const Nic ethernet{.name = "Ethernet", .index = 4, .address = ethernet_address};
const Nic wsl{.name = "vEthernet (WSL)", .index = 9, .address = wsl_address, .hardware = Hardware::no};

// Keeps the list's order, so one comparison covers filtering, sorting and names together, and a
// failure prints readable text.
std::vector<std::string> listed(const std::vector<Adapter>& adapters) {
    std::vector<std::string> out;
    for (const auto& a : adapters) out.push_back(a.name + "@" + address_text(a.address));
    return out;
}

struct ListCase {
    // Used as the test's name, so it must be unique and hold only letters, digits and underscores.
    std::string label;
    std::vector<Nic> nics;
    // The local address the route uses, not a gateway; it is matched against the adapters' own
    // addresses.
    std::optional<Ipv4Address> route;
    std::vector<std::string> expected;
};

// GoogleTest registers the parameterised suite as Layouts/ListAdapters, so the plain TEST cases
// under the same name are a separate suite and do not use this class.
class ListAdapters : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListAdapters, FiltersSortsAndDropsDuplicates) {
    test::NetworkFixture fixture;
    fixture.lay_out(GetParam().nics).route(GetParam().route);
    EXPECT_EQ(listed(fixture.status().list_adapters()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ListAdapters,
    ::testing::Values(
        ListCase{"route_on_wifi", {wsl, ethernet, wifi}, wifi_address,
                 {"Wi-Fi@192.168.1.20", "Ethernet@10.0.0.5", "vEthernet (WSL)@172.20.0.1"}},
        ListCase{"route_on_ethernet", {wsl, wifi, ethernet}, ethernet_address,
                 {"Ethernet@10.0.0.5", "Wi-Fi@192.168.1.20", "vEthernet (WSL)@172.20.0.1"}},
        // Without a route the private addresses sort by number.
        ListCase{"no_route", {wifi, ethernet, wsl}, std::nullopt,
                 {"Ethernet@10.0.0.5", "Wi-Fi@192.168.1.20", "vEthernet (WSL)@172.20.0.1"}},
        // A virtual adapter on the route still comes after the real ones.
        ListCase{"route_on_virtual", {wifi, wsl}, wsl_address, {"Wi-Fi@192.168.1.20", "vEthernet (WSL)@172.20.0.1"}},
        ListCase{"public_after_private", {{.name = "A", .index = 1, .address = {8, 8, 4, 4}},
                                          {.name = "B", .index = 2, .address = {172, 31, 0, 1}},
                                          {.name = "C", .index = 5, .address = {172, 32, 0, 1}},
                                          {.name = "D", .index = 6, .address = {192, 169, 0, 1}}},
                 std::nullopt, {"B@172.31.0.1", "A@8.8.4.4", "C@172.32.0.1", "D@192.169.0.1"}},
        ListCase{"route_on_public_address", {wifi, {.name = "Uplink", .index = 7, .address = {203, 0, 113, 7}}},
                 Ipv4Address{203, 0, 113, 7}, {"Uplink@203.0.113.7", "Wi-Fi@192.168.1.20"}},
        ListCase{"never_listed",
                 {{.name = "CGNAT", .index = 1, .address = {100, 100, 1, 1}},
                  {.name = "CGNAT-low", .index = 2, .address = {100, 64, 0, 1}},
                  {.name = "CGNAT-high", .index = 3, .address = {100, 127, 255, 254}},
                  {.name = "LinkLocal", .index = 4, .address = {169, 254, 10, 2}},
                  {.name = "Loopback", .index = 5, .address = {127, 0, 0, 1}},
                  {.name = "Loopback2", .index = 6, .address = {127, 9, 9, 9}},
                  {.name = "Unspecified", .index = 7, .address = {0, 0, 0, 0}},
                  {.name = "Above", .index = 8, .address = {100, 128, 0, 1}},
                  {.name = "Below", .index = 9, .address = {100, 63, 255, 255}}},
                 std::nullopt, {"Below@100.63.255.255", "Above@100.128.0.1"}},
        ListCase{"not_preferred", {{.name = "Down", .index = 1, .address = {10, 1, 1, 1}, .preferred = false}, wifi},
                 std::nullopt, {"Wi-Fi@192.168.1.20"}},
        // The first of two real adapters with one address stays, however it sorts.
        ListCase{"duplicate_real", {{.name = "Second", .index = 2, .address = wifi_address},
                                    {.name = "First", .index = 1, .address = wifi_address}},
                 std::nullopt, {"Second@192.168.1.20"}},
        // Real and virtual with one address are apart once sorted: both stay.
        ListCase{"duplicate_real_and_virtual", {{.name = "Hub", .index = 2, .address = wifi_address, .hardware = Hardware::no},
                                                {.name = "Wi-Fi", .index = 3, .address = wifi_address},
                                                {.name = "Uplink", .index = 7, .address = {203, 0, 113, 7}}},
                 std::nullopt, {"Wi-Fi@192.168.1.20", "Uplink@203.0.113.7", "Hub@192.168.1.20"}},
        // Only neighbours count: the last real and the first virtual adapter can be neighbours.
        ListCase{"duplicate_real_and_virtual_neighbours",
                 {{.name = "Hub", .index = 2, .address = wifi_address, .hardware = Hardware::no},
                  {.name = "Wi-Fi", .index = 3, .address = wifi_address}},
                 std::nullopt, {"Wi-Fi@192.168.1.20"}},
        ListCase{"nothing", {}, std::nullopt, {}}),
    [](const auto& info) { return info.param.label; });

TEST(ListAdapters, HardwareFromTheInterfaceFacts) {
    test::NetworkFixture fixture;
    // NoFacts has an index but nothing to say about its hardware, while NoIndex has index 0, which
    // stands for no index at all. Both must still be listed.
    fixture.lay_out({wifi, wsl, {.name = "NoFacts", .index = 11, .address = {10, 9, 9, 9}, .hardware = Hardware::undetermined},
                     {.name = "NoIndex", .index = 0, .address = {10, 8, 8, 8}}});
    // Keyed by name so that these checks do not depend on the sort order.
    std::map<std::string, std::pair<Hardware, std::optional<std::uint32_t>>> seen;
    for (const auto& a : fixture.status().list_adapters()) seen[a.name] = {a.hardware, a.interface_index};
    EXPECT_EQ(seen["Wi-Fi"], std::make_pair(Hardware::yes, std::optional<std::uint32_t>(3)));
    EXPECT_EQ(seen["vEthernet (WSL)"], std::make_pair(Hardware::no, std::optional<std::uint32_t>(9)));
    EXPECT_EQ(seen["NoFacts"], std::make_pair(Hardware::undetermined, std::optional<std::uint32_t>(11)));
    // Without an index the facts cannot be looked up, so the hardware stays undetermined and the
    // index is empty rather than 0.
    EXPECT_EQ(seen["NoIndex"], std::make_pair(Hardware::undetermined, std::optional<std::uint32_t>()));
}

TEST(ListAdapters, NamesThatAreNotUtf8GetReplacementCharacters) {
    test::NetworkFixture fixture;
    // Covers a byte that is never valid, a lead byte without its follower, a cut-off sequence, an
    // overlong form and an encoded surrogate. A hex escape takes in every hex digit after it, so
    // the character following each one must not be such a digit.
    fixture.lay_out({{.name = "wl\xFFp\xC3(x\xE2\x82", .index = 1, .address = wifi_address},
                     {.name = "Caf\xC3\xA9 \xF0\x9F\x98\x80", .index = 2, .address = ethernet_address},
                     {.name = "over\xC0\xAFlong \xED\xA0\x80", .index = 3, .address = wsl_address}});
    const auto adapters = fixture.status().list_adapters();
    // Stops here on a wrong count, since the lines below index the list. Sorting by address puts
    // the second name first, then the third, then the first.
    ASSERT_EQ(adapters.size(), 3u);
    EXPECT_EQ(adapters[0].name, "Caf\xC3\xA9 \xF0\x9F\x98\x80");
    // Each bad byte gets its own replacement character: two for the overlong pair, three for the
    // surrogate. Valid text around them is kept, as is the valid four-byte character in the first
    // name.
    EXPECT_EQ(adapters[1].name, "over\xEF\xBF\xBD\xEF\xBF\xBDlong \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(adapters[2].name, "wl\xEF\xBF\xBDp\xEF\xBF\xBD(x\xEF\xBF\xBD\xEF\xBF\xBD");
}

// There is no label here because these names hold spaces and one is empty, which test names do not
// allow. GoogleTest numbers the rows instead, and the assertion prints the name.
struct VirtualCase {
    std::string name;
    Hardware hardware;
    bool is_virtual;
};

class VirtualAdapter : public ::testing::TestWithParam<VirtualCase> {};

TEST_P(VirtualAdapter, HardwareNoOrAKeywordInTheName) {
    const Adapter adapter{.name = GetParam().name, .address = wifi_address, .hardware = GetParam().hardware};
    EXPECT_EQ(is_virtual_adapter(adapter), GetParam().is_virtual) << GetParam().name;
}

// Undetermined hardware alone does not make an adapter virtual: "Ethernet" and "enp3s0" stay real
// because no keyword occurs in them. The match ignores case and position, so "DOCKER0" contains
// "docker" even though its hardware flag says yes. "Ethernet" with hardware no is virtual without
// a keyword.
INSTANTIATE_TEST_SUITE_P(
    Names, VirtualAdapter,
    ::testing::Values(VirtualCase{"Ethernet", Hardware::undetermined, false},
                      VirtualCase{"TAP-Windows Adapter V9", Hardware::undetermined, true},
                      VirtualCase{"Ethernet", Hardware::no, true}, VirtualCase{"Wi-Fi", Hardware::yes, false},
                      // A keyword counts even on hardware, in any case, anywhere in the name.
                      VirtualCase{"Intel VPN Card", Hardware::yes, true}, VirtualCase{"DOCKER0", Hardware::yes, true},
                      VirtualCase{"vEthernet (Default Switch)", Hardware::undetermined, true},
                      VirtualCase{"Tailscale", Hardware::undetermined, true},
                      VirtualCase{"wireguard-home", Hardware::undetermined, true},
                      VirtualCase{"ZeroTier One", Hardware::undetermined, true},
                      VirtualCase{"VirtualBox Host-Only Network", Hardware::undetermined, true},
                      VirtualCase{"VMware Network Adapter VMnet8", Hardware::undetermined, true},
                      VirtualCase{"Hyper-V Virtual Ethernet", Hardware::undetermined, true},
                      VirtualCase{"Network Bridge", Hardware::undetermined, true},
                      VirtualCase{"ppp0", Hardware::undetermined, true}, VirtualCase{"utun3", Hardware::undetermined, true},
                      VirtualCase{"awdl0", Hardware::undetermined, true}, VirtualCase{"llw0", Hardware::undetermined, true},
                      VirtualCase{"anpi1", Hardware::undetermined, true}, VirtualCase{"IPsec", Hardware::undetermined, true},
                      VirtualCase{"Outline", Hardware::undetermined, true}, VirtualCase{"vboxnet0", Hardware::undetermined, true},
                      VirtualCase{"WSL", Hardware::undetermined, true},
                      VirtualCase{"enp3s0", Hardware::undetermined, false},
                      VirtualCase{"wlp2s0", Hardware::undetermined, false}, VirtualCase{"", Hardware::undetermined, false}));

// Pins the whole list, so adding, removing or moving a keyword fails here and the expected list
// must change with it.
TEST(VirtualAdapter, TheTwentyTwoKeywordsInOrder) {
    const std::vector<std::string_view> keywords(virtual_adapter_keywords.begin(), virtual_adapter_keywords.end());
    EXPECT_EQ(keywords, (std::vector<std::string_view>{"vethernet", "wsl", "hyper-v", "docker", "virtualbox", "vbox",
                                                       "vmware", "vmnet", "zerotier", "wireguard", "tailscale", "outline",
                                                       "tap", "tun", "vpn", "utun", "ipsec", "ppp", "bridge", "awdl", "llw",
                                                       "anpi"}));
}

struct NetworkCase {
    std::string label;
    Nic nic;
    // Empty when no network can be told for the adapter, which differs from a Network whose
    // profile is "unknown".
    std::optional<Network> expected;
};

class AdapterNetwork : public ::testing::TestWithParam<NetworkCase> {};

TEST_P(AdapterNetwork, ProfileAndMediumOfTheInterface) {
    test::NetworkFixture fixture;
    fixture.lay_out({GetParam().nic});
    // The adapter comes from list_adapters and goes back to the same status object, so its
    // interface index is the one the listing filled in.
    const auto status = fixture.status();
    const auto adapters = status.list_adapters();
    // front() on an empty list is undefined, so the count has to stop the test.
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(status.adapter_network(adapters.front()), GetParam().expected);
}

// Category 0 gives public, 1 private and 2 domain; 7 or no category gives "unknown" but keeps the
// medium. The medium follows the interface type: the 802.11 type is "wifi", the PPP type "other",
// and the type these rows leave unset "ethernet". Index 0 or missing interface facts give no
// network at all.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, AdapterNetwork,
    ::testing::Values(
        NetworkCase{"private_ethernet", {.name = "Ethernet", .index = 4, .address = ethernet_address, .category = 1},
                    Network{"private", "ethernet", "Ethernet"}},
        NetworkCase{"public_wifi",
                    {.name = "Wi-Fi", .index = 3, .address = wifi_address, .type = platform::if_type_ieee80211, .category = 0},
                    Network{"public", "wifi", "Wi-Fi"}},
        NetworkCase{"domain", {.name = "Corp", .index = 4, .address = ethernet_address, .category = 2},
                    Network{"domain", "ethernet", "Corp"}},
        NetworkCase{"unknown_category", {.name = "Odd", .index = 4, .address = ethernet_address, .category = 7},
                    Network{"unknown", "ethernet", "Odd"}},
        NetworkCase{"no_matching_connection", {.name = "Ethernet", .index = 4, .address = ethernet_address},
                    Network{"unknown", "ethernet", "Ethernet"}},
        NetworkCase{"other_medium",
                    {.name = "Cell", .index = 4, .address = ethernet_address, .type = platform::if_type_ppp, .category = 1},
                    Network{"private", "other", "Cell"}},
        NetworkCase{"no_index", {.name = "Ethernet", .index = 0, .address = ethernet_address}, std::nullopt},
        NetworkCase{"no_facts", {.name = "Ethernet", .index = 4, .address = ethernet_address, .hardware = Hardware::undetermined},
                    std::nullopt}),
    [](const auto& info) { return info.param.label; });

TEST(NetworkJson, MembersInOrderOrNull) {
    // Compares the dumped text rather than parsed values, so the order of the members is checked
    // as well.
    EXPECT_EQ(network_json(Network{"private", "wifi", "Wi-Fi"}).dump(),
              R"({"profile":"private","medium":"wifi","adapter":"Wi-Fi"})");
    // No network becomes a bare null, not an object with empty members.
    EXPECT_EQ(network_json(std::nullopt).dump(), "null");
}

}  // namespace
}  // namespace mirevo
