#pragma once
// The help page's connection check: row by row, whether a phone can reach this PC (the
// server listens, on which address, on what kind of network, where the firewall rule comes
// from, whether a VPN carries the traffic, and when a phone last got through), and the
// list of problem keys derived from it, which telemetry and problem reports receive.
//
// Runs on the caller's thread (the event loop for the command, a blocking task for
// reports). It takes the server's state lock only inside the two registry queries, one
// after the other, and reads the listening flag without a lock. It never fails: a query
// that fails gives the absent value of its member.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/view_writers.hpp"  // LastConnection and the field writers
#include "app/network/adapters.hpp"

namespace mirevo {

class Server;

// Where the firewall rule that admits phones comes from. This program produces the first
// three; the front end also knows the other platforms' "allows", "off" and "blocks".
inline constexpr std::string_view firewall_package = "package";
inline constexpr std::string_view firewall_installer = "installer";
inline constexpr std::string_view firewall_unknown = "unknown";
inline constexpr std::string_view firewall_blocks = "blocks";

// The installer leaves this file beside the program.
inline constexpr std::string_view uninstaller_file_name = "uninstall.exe";

// Input control and local-network access as another platform grants them; never present here.
struct CheckPermissions {
    bool input = false;
    bool network = false;
    bool operator==(const CheckPermissions&) const = default;
};

struct ConnectionCheck {
    bool listening = false;
    std::optional<std::string> address;  // the first adapter's IPv4 address, dotted
    std::optional<Network> network;      // the network behind the first adapter
    std::string firewall{firewall_unknown};
    std::optional<CheckPermissions> permissions;
    std::optional<std::string> vpn;      // the virtual adapter that carries the default route
    bool airdrop_everyone = false;
    std::optional<LastConnection> last;  // the phone with the latest contact; none when no phone is paired
    bool operator==(const ConnectionCheck&) const = default;
};

// What the firewall row asks of the process; each is asked anew by every check.
struct FirewallSources {
    // The process runs with package identity (never, in this build).
    std::function<bool()> packaged;
    // The running program's full path, or the reason it cannot be found.
    std::function<std::expected<std::filesystem::path, std::string>()> program_path;
};

// The system's answers: never packaged, and the path of /proc/self/exe.
[[nodiscard]] FirewallSources system_firewall_sources();

// "package" when packaged; else "installer" when a regular file "uninstall.exe" (not a
// folder) lies in the program's folder; else "unknown", also without a program path.
[[nodiscard]] std::string firewall_source(const FirewallSources& sources);

[[nodiscard]] ConnectionCheck check_connection(const Server& server, const NetworkStatus& network,
                                               const FirewallSources& firewall);

// The problem keys in their fixed order, each only while its condition holds: "listening",
// "network_public", "vpn", "airdrop_everyone", "firewall", "accessibility",
// "local_network", "no_phone". Possibly empty.
[[nodiscard]] std::vector<std::string> connection_problems(const ConnectionCheck& check);

// {"listening", "address", "network", "firewall", "permissions", "vpn",
// "airdrop_everyone", "last"} in this order; "last" as [name, last_seen, connected].
[[nodiscard]] nlohmann::ordered_json connection_check_json(const ConnectionCheck& check);

}  // namespace mirevo
