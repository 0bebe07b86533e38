/*
 * Gathers what is known about whether a phone can reach this PC into one ConnectionCheck, then
 * derives a list of problem keys and a JSON object from it. check_connection fills the struct from
 * the adapters, the route, the server's registry and firewall_source. connection_problems and
 * connection_check_json read the struct alone, so they work as well on a check built by hand.
 * Facts that could not be found stay absent and do not fail the check.
 */
#include "app/commands/connection_check.hpp"

#include <algorithm>
#include <system_error>

#include "core/server/registry.hpp"
#include "core/server/server.hpp"
#include "platform/program_path.hpp"

namespace mirevo {

FirewallSources system_firewall_sources() {
    return FirewallSources{
        .packaged = [] { return false; },
        .program_path = [] { return platform::program_path(); },
    };
}

// Null callables are accepted: a null packaged counts as not packaged, and a null program_path
// gives unknown.
std::string firewall_source(const FirewallSources& sources) {
    if (sources.packaged && sources.packaged()) return std::string(firewall_package);
    if (!sources.program_path) return std::string(firewall_unknown);
    const auto program = sources.program_path();
    if (!program || !program->has_parent_path()) return std::string(firewall_unknown);
    // The error_code overload reports a missing or unreadable folder without throwing, and the
    // answer is then unknown. status follows symbolic links, so a link to a regular file counts
    // too.
    std::error_code error;
    const auto status = std::filesystem::status(program->parent_path() / uninstaller_file_name, error);
    if (!error && std::filesystem::is_regular_file(status)) return std::string(firewall_installer);
    return std::string(firewall_unknown);
}

namespace {

// Pairs compare the connected flag first and last_seen second, so a connected phone last seen at
// 100 beats an unconnected one last seen at 900. An id in connected that has no entry in phones is
// ignored.
std::optional<LastConnection> latest_contact(const std::vector<Phone>& phones, const std::vector<std::string>& connected) {
    const Phone* best = nullptr;
    bool best_connected = false;
    for (const Phone& phone : phones) {
        const bool live = std::find(connected.begin(), connected.end(), phone.id) != connected.end();
        // Greater or equal: on a complete tie the later phone in registry order wins.
        if (best == nullptr || std::pair(live, phone.last_seen) >= std::pair(best_connected, best->last_seen)) {
            best = &phone;
            best_connected = live;
        }
    }
    if (best == nullptr) return std::nullopt;
    return LastConnection{best->name, best->last_seen, best_connected};
}

}  // namespace

ConnectionCheck check_connection(const Server& server, const NetworkStatus& network, const FirewallSources& firewall) {
    ConnectionCheck check;
    const std::vector<Adapter> adapters = network.list_adapters();
    const std::vector<std::string> connected = connected_phone_ids(server);
    const std::vector<Phone> phones = phones_snapshot(server);
    check.last = latest_contact(phones, connected);
    // Without an adapter, network, vpn and address all stay absent and the route is not asked for.
    if (!adapters.empty()) {
        check.network = network.adapter_network(adapters.front());
        if (const auto route = network.route_local_address()) {
            // The route's local address must belong to a virtual adapter to count as a VPN; a
            // physical adapter with that address leaves vpn absent.
            const auto carrier = std::find_if(adapters.begin(), adapters.end(), [&](const Adapter& adapter) {
                return adapter.address == *route && is_virtual_adapter(adapter);
            });
            if (carrier != adapters.end()) check.vpn = carrier->name;
        }
        check.address = address_text(adapters.front().address);
    }
    check.listening = server.listening.load();
    check.firewall = firewall_source(firewall);
    check.permissions = std::nullopt;
    check.airdrop_everyone = false;
    return check;
}

std::vector<std::string> connection_problems(const ConnectionCheck& check) {
    std::vector<std::string> problems;
    if (!check.listening) problems.emplace_back("listening");
    // An absent network or absent permissions raise no problem, since unknown is not treated as
    // bad. An absent last does raise one.
    if (check.network && check.network->profile == "public") problems.emplace_back("network_public");
    if (check.vpn) problems.emplace_back("vpn");
    if (check.airdrop_everyone) problems.emplace_back("airdrop_everyone");
    if (check.firewall == firewall_blocks) problems.emplace_back("firewall");
    if (check.permissions && !check.permissions->input) problems.emplace_back("accessibility");
    if (check.permissions && !check.permissions->network) problems.emplace_back("local_network");
    if (!check.last) problems.emplace_back("no_phone");
    return problems;
}

nlohmann::ordered_json connection_check_json(const ConnectionCheck& check) {
    JsonObject object = JsonObject::object();
    object["listening"] = check.listening;
    write_opt_string_field(object, "address", check.address);
    write_view_network(object, check.network);
    write_str_field(object, "firewall", check.firewall);
    if (check.permissions) {
        JsonObject permissions = JsonObject::object();
        permissions["input"] = check.permissions->input;
        permissions["network"] = check.permissions->network;
        object["permissions"] = std::move(permissions);
    } else {
        // Written as null, not left out, so the object has the same keys with and without
        // permissions.
        object["permissions"] = nullptr;
    }
    write_opt_string_field(object, "vpn", check.vpn);
    object["airdrop_everyone"] = check.airdrop_everyone;
    write_last_connection(object, check.last);
    return object;
}

}  // namespace mirevo
