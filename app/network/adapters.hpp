#pragma once
// The computer's usable IPv4 addresses and their adapters, which of them are virtual
// (VPNs, virtual switches, tunnels), the network behind an adapter, and the local address
// of the default route. A phone reaches the computer only over the local network, so the
// view, the network commands, the pairing checks, the connection check and the network
// watcher all start from here.
//
// NetworkStatus keeps no state of its own and takes no locks: any thread.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network_adapters.hpp"
#include "platform/network_profiles.hpp"

namespace mirevo {

using platform::Ipv4Address;

// Whether the system flags an adapter's interface as hardware.
enum class Hardware { yes, no, undetermined };

// One usable IPv4 address of a network interface.
struct Adapter {
    std::string name;                               // valid UTF-8; bad bytes became U+FFFD
    std::optional<std::uint32_t> interface_index = std::nullopt;  // none when the system reported 0
    Ipv4Address address{};
    Hardware hardware = Hardware::undetermined;     // undetermined without an index or facts
    bool operator==(const Adapter&) const = default;
};

// The network behind one adapter.
struct Network {
    std::string profile;  // "public", "private", "domain" or "unknown"
    std::string medium;   // "ethernet", "wifi" or "other"
    std::string adapter;  // the adapter's name
    bool operator==(const Network&) const = default;
};

// Compared as substrings of the lower-cased adapter name, in this order.
inline constexpr std::array<std::string_view, 22> virtual_adapter_keywords = {
    "vethernet", "wsl",  "hyper-v", "docker", "virtualbox", "vbox", "vmware", "vmnet", "zerotier", "wireguard", "tailscale",
    "outline",   "tap",  "tun",     "vpn",    "utun",       "ipsec", "ppp",   "bridge", "awdl",    "llw",       "anpi"};

// "192.168.1.20".
[[nodiscard]] std::string address_text(const Ipv4Address& address);

// Hardware no is virtual; otherwise a name holding one of the keywords (any case) is.
[[nodiscard]] bool is_virtual_adapter(const Adapter& adapter);

// Drops loopback (127/8), link-local (169.254/16), 0.0.0.0 and the shared address space
// (100.64/10); sorts stably by: real before virtual, the route address first, private
// ranges (10/8, 172.16/12, 192.168/16) before the rest, then the address as a number; and
// of a run of neighbours with the same address keeps the first.
[[nodiscard]] std::vector<Adapter> order_adapters(std::vector<Adapter> adapters, const std::optional<Ipv4Address>& route);

// The profile of a system category: 0 "public", 1 "private", 2 "domain", else "unknown".
[[nodiscard]] std::string_view profile_of_category(std::optional<std::int32_t> category);
// The medium of an interface type: 6 "ethernet", 71 "wifi", else "other".
[[nodiscard]] std::string_view medium_of_if_type(std::uint32_t if_type);

class NetworkStatus {
public:
    NetworkStatus(std::shared_ptr<const platform::NetworkAdapters> adapters,
                  std::shared_ptr<const platform::NetworkProfiles> profiles);

    // The usable addresses, ordered and without duplicates; the first stands for the
    // computer's adapter wherever one is needed. Empty when the system reports nothing.
    [[nodiscard]] std::vector<Adapter> list_adapters() const;
    // None when the adapter has no interface index or its interface's facts cannot be read.
    [[nodiscard]] std::optional<Network> adapter_network(const Adapter& adapter) const;
    // The local address that the default route uses; none without a route.
    [[nodiscard]] std::optional<Ipv4Address> route_local_address() const;

private:
    std::shared_ptr<const platform::NetworkAdapters> adapters_;
    std::shared_ptr<const platform::NetworkProfiles> profiles_;
};

}  // namespace mirevo
