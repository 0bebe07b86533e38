// The connection check: its record over a table of fakes, its problem keys in their fixed
// order, and where the firewall row comes from.
#include <gtest/gtest.h>

#include "app/commands/connection_check.hpp"
#include "tests/app/phone_commands/desktop_fixture.hpp"

namespace mirevo::test {
namespace {

// Table-driven tests of the connection check and of the firewall lookup it reports. For each row
// the first suite starts an app with the registered phones, gives some of them sessions, has
// lay_out turn a Nets value into fake addresses, profile and default route, and compares
// check_connection's JSON text and problem keys with the row. A plain test then fills a
// ConnectionCheck by hand to reach keys those fakes do not raise. The last suite calls
// firewall_source over a scratch folder, with callbacks in place of the real lookups. Phones have
// to be handed to start before a session is inserted for them.
enum class Nets { none, wifi_private, wifi_public, wifi_domain, wifi_and_vpn_on_route, vpn_first_on_route, route_elsewhere };

// One phone to register: n goes to registered_phone and gives the "Phone n" seen in the answer,
// and connected adds a session entry for it.
struct PhoneRow {
    int n;
    std::uint64_t last_seen;
    bool connected;
};

struct CheckCase {
    const char* name;
    Nets nets;
    bool listening;
    std::vector<PhoneRow> phones;
    std::string json;  // the whole answer
    // Compared as a whole vector, so both the keys and their order count; empty means that nothing
    // is wrong.
    std::vector<std::string> problems;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
// failures instead of the struct's raw bytes.
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

const char* const wifi_private_json = R"({"profile":"private","medium":"wifi","adapter":"wlan0"})";

class ConnectionCheckTest : public DesktopFixture, public ::testing::WithParamInterface<CheckCase> {
protected:
    // Puts a plain default in place first, private Wi-Fi and no default route, so that each case
    // states only what differs from it.
    void lay_out(Nets nets) {
        std::vector<platform::InterfaceAddress> addresses;
        const platform::InterfaceAddress wifi{.name = "wlan0", .index = wifi_index, .address = {192, 168, 1, 20}, .preferred = true};
        const platform::InterfaceAddress vpn{.name = "wg0", .index = vpn_index, .address = {10, 8, 0, 2}, .preferred = true};
        adapters_->set_entry(wifi_index, {.hardware = true, .type = platform::if_type_ieee80211, .id = "wlan0"});
        // The tunnel differs from the Wi-Fi in both the hardware flag and the type, so these rows
        // do not tell which of the two makes an adapter count as a VPN.
        adapters_->set_entry(vpn_index, {.hardware = false, .type = platform::if_type_tunnel, .id = "wg0"});
        profiles_->set_category("wlan0", platform::network_category_private);
        adapters_->set_route(std::nullopt);
        switch (nets) {
            case Nets::none:
                break;
            case Nets::wifi_private:
                addresses = {wifi};
                // The default route leaves through the Wi-Fi's own address, and the matching row
                // expects "vpn":null: a route alone is no VPN.
                adapters_->set_route(wifi.address);
                break;
            case Nets::wifi_public:
                addresses = {wifi};
                profiles_->set_category("wlan0", platform::network_category_public);
                break;
            case Nets::wifi_domain:
                addresses = {wifi};
                profiles_->set_category("wlan0", platform::network_category_domain);
                break;
            case Nets::wifi_and_vpn_on_route:
                addresses = {vpn, wifi};
                adapters_->set_route(vpn.address);
                break;
            case Nets::vpn_first_on_route:
                // Public Wi-Fi, with the default route through the tunnel.
                addresses = {wifi, vpn};
                profiles_->set_category("wlan0", platform::network_category_public);
                adapters_->set_route(vpn.address);
                break;
            case Nets::route_elsewhere:
                addresses = {wifi, vpn};
                // An address that neither adapter holds. The tunnel is present but does not carry
                // the route, so vpn stays null.
                adapters_->set_route(platform::Ipv4Address{172, 16, 0, 9});
                break;
        }
        // For Nets::none the list is empty although both adapter entries are set, and the answer
        // then has a null address and network.
        adapters_->set_addresses(std::move(addresses));
    }
};

// The rows for "last" fix the ranking. A connected phone seen at 500 beats an unconnected one seen
// at 1000; among 700, 700 and 600 with nobody connected, the second 700 wins. Having no address or
// network raises no key of its own, and neither does the "unknown" firewall that every row
// expects. "no_phone" is expected just in the two rows without phones.
const CheckCase check_cases[] = {
    {"NoAdaptersNoPhones", Nets::none, true, {},
     R"({"listening":true,"address":null,"network":null,"firewall":"unknown","permissions":null,"vpn":null,"airdrop_everyone":false,"last":null})",
     {"no_phone"}},
    {"NoAdaptersStillReportsAStoppedListener", Nets::none, false, {{1, 1000, false}},
     R"({"listening":false,"address":null,"network":null,"firewall":"unknown","permissions":null,"vpn":null,"airdrop_everyone":false,"last":["Phone 1",1000,false]})",
     {"listening"}},
    {"AllWell", Nets::wifi_private, true, {{1, 1000, false}},
     std::string(R"({"listening":true,"address":"192.168.1.20","network":)") + wifi_private_json +
         R"(,"firewall":"unknown","permissions":null,"vpn":null,"airdrop_everyone":false,"last":["Phone 1",1000,false]})",
     {}},
    {"ConnectedPhoneRanksAboveALaterSeenOne", Nets::wifi_private, true, {{1, 1000, false}, {2, 500, true}},
     std::string(R"({"listening":true,"address":"192.168.1.20","network":)") + wifi_private_json +
         R"(,"firewall":"unknown","permissions":null,"vpn":null,"airdrop_everyone":false,"last":["Phone 2",500,true]})",
     {}},
    {"TieGoesToTheLaterPhone", Nets::wifi_private, true, {{1, 700, false}, {2, 700, false}, {3, 600, false}},
     std::string(R"({"listening":true,"address":"192.168.1.20","network":)") + wifi_private_json +
         R"(,"firewall":"unknown","permissions":null,"vpn":null,"airdrop_everyone":false,"last":["Phone 2",700,false]})",
     {}},
    {"DomainNetworkIsNoProblem", Nets::wifi_domain, true, {{1, 1, false}},
     R"({"listening":true,"address":"192.168.1.20","network":{"profile":"domain","medium":"wifi","adapter":"wlan0"},"firewall":"unknown","permissions":null,"vpn":null,"airdrop_everyone":false,"last":["Phone 1",1,false]})",
     {}},
    {"VpnOnTheDefaultRoute", Nets::wifi_and_vpn_on_route, true, {{1, 1, false}},
     std::string(R"({"listening":true,"address":"192.168.1.20","network":)") + wifi_private_json +
         R"(,"firewall":"unknown","permissions":null,"vpn":"wg0","airdrop_everyone":false,"last":["Phone 1",1,false]})",
     {"vpn"}},
    {"RouteThroughAnotherAddressIsNoVpn", Nets::route_elsewhere, true, {{1, 1, false}},
     std::string(R"({"listening":true,"address":"192.168.1.20","network":)") + wifi_private_json +
         R"(,"firewall":"unknown","permissions":null,"vpn":null,"airdrop_everyone":false,"last":["Phone 1",1,false]})",
     {}},
    {"EveryWindowsProblemInOrder", Nets::vpn_first_on_route, false, {},
     R"({"listening":false,"address":"192.168.1.20","network":{"profile":"public","medium":"wifi","adapter":"wlan0"},"firewall":"unknown","permissions":null,"vpn":"wg0","airdrop_everyone":false,"last":null})",
     {"listening", "network_public", "vpn", "no_phone"}},
};

TEST_P(ConnectionCheckTest, RecordAndProblems) {
    const CheckCase& c = GetParam();
    std::vector<Phone> phones;
    for (const auto& row : c.phones) phones.push_back(registered_phone(row.n, row.last_seen));
    // SetUp has already started an app without phones; this second start replaces it with one that
    // knows the row's phones.
    start(std::move(phones));
    for (const auto& row : c.phones) {
        // Only the id is wanted here, so last_seen is left at its default; this relies on the id
        // being the same for the same n.
        if (row.connected) insert_session(registered_phone(row.n).id);
    }
    lay_out(c.nets);
    server_->listening.store(c.listening);
    // Not packaged and no program path, so the firewall row comes out as "unknown" wherever the
    // test program itself happens to lie.
    const FirewallSources firewall{.packaged = [] { return false; },
                                   .program_path = [] { return std::expected<std::filesystem::path, std::string>(
                                                            std::unexpected("No such file (os error 2)")); }};

    const ConnectionCheck check = check_connection(*server_, *network_, firewall);

    // Text is compared, so key order counts too. The expected order is not alphabetical, which a
    // plain nlohmann::json would make it; the function has to return a type that keeps insertion
    // order.
    EXPECT_EQ(connection_check_json(check).dump(), c.json);
    EXPECT_EQ(connection_problems(check), c.problems);
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fakes, ConnectionCheckTest, ::testing::ValuesIn(check_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The keys that other platforms' members can raise, so that the whole order is held.
TEST(ConnectionProblems, EveryKeyInItsFixedOrder) {
    ConnectionCheck check;
    check.listening = false;
    check.network = Network{"public", "wifi", "wlan0"};
    check.vpn = "utun3";
    check.airdrop_everyone = true;
    check.firewall = "blocks";
    // The two members raise separate keys: input gives "accessibility" and network gives
    // "local_network".
    check.permissions = CheckPermissions{.input = false, .network = false};
    check.last = std::nullopt;
    EXPECT_EQ(connection_problems(check),
              (std::vector<std::string>{"listening", "network_public", "vpn", "airdrop_everyone", "firewall",
                                        "accessibility", "local_network", "no_phone"}));
    // With input granted and the firewall at "allows", just "accessibility" and "firewall" drop
    // out; the other six keys keep their order.
    check.permissions = CheckPermissions{.input = true, .network = false};
    check.firewall = "allows";
    EXPECT_EQ(connection_problems(check), (std::vector<std::string>{"listening", "network_public", "vpn",
                                                                    "airdrop_everyone", "local_network", "no_phone"}));
    EXPECT_EQ(connection_check_json(check)["permissions"].dump(), R"({"input":true,"network":false})");
}

// --- the firewall row ---------------------------------------------------------------------

enum class Beside { nothing, file, folder };

// beside says what stands next to the program under the name uninstall.exe; path_known false makes
// the path lookup fail.
struct FirewallCase {
    const char* name;
    bool packaged;
    Beside beside;
    bool path_known;
    std::string expected;
};
void PrintTo(const FirewallCase& c, std::ostream* out) { *out << c.name; }

class FirewallSourceTest : public ::testing::TestWithParam<FirewallCase> {
protected:
    ScratchDir folder_;
};

// The packaged answer outranks an uninstaller that is also there. In the last row the file does
// exist, but without the program's path there is no folder to look in, so the answer is "unknown"
// and not an error.
const FirewallCase firewall_cases[] = {
    {"PackagedWinsOverTheUninstaller", true, Beside::file, true, "package"},
    {"InstallerLeavesItsFile", false, Beside::file, true, "installer"},
    {"AFolderOfThatNameIsNotTheInstallers", false, Beside::folder, true, "unknown"},
    {"NothingBeside", false, Beside::nothing, true, "unknown"},
    {"ProgramPathUnknown", false, Beside::file, false, "unknown"},
};

TEST_P(FirewallSourceTest, WhereTheRuleComesFrom) {
    const FirewallCase& c = GetParam();
    const auto program = folder_.path() / "mirevo";
    std::ofstream(program) << "program";
    // The unnamed stream is closed at the end of the statement, so the file is complete on disk
    // before firewall_source looks for it.
    if (c.beside == Beside::file) std::ofstream(folder_.path() / "uninstall.exe") << "x";
    if (c.beside == Beside::folder) std::filesystem::create_directory(folder_.path() / "uninstall.exe");
    // The callbacks hold references to c and program, which is fine only because sources is used
    // up within this test.
    const FirewallSources sources{
        .packaged = [&] { return c.packaged; },
        .program_path = [&]() -> std::expected<std::filesystem::path, std::string> {
            if (!c.path_known) return std::unexpected(std::string("No such file or directory (os error 2)"));
            return program;
        },
    };
    EXPECT_EQ(firewall_source(sources), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Sources, FirewallSourceTest, ::testing::ValuesIn(firewall_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirevo::test
