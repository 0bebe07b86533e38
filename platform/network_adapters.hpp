#pragma once
// The computer's network interfaces as the system reports them: their IPv4 addresses, one
// interface's facts (hardware or virtual, its medium) and the local address of the default
// route. What counts as usable, how adapters are ordered and which ones are virtual is
// decided above this layer.
//
// Keeps no state; any thread (the event-loop thread for the view and commands, the network
// watcher, blocking tasks). Every failure is an empty or absent answer.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirevo::platform {

// An IPv4 address as its four octets in written order (192.168.1.20 is {192, 168, 1, 20}).
using Ipv4Address = std::array<std::uint8_t, 4>;

// One IPv4 unicast address of one interface.
struct InterfaceAddress {
    std::string name;                     // the interface's name as the system shows it; raw bytes
    std::optional<std::uint32_t> index = std::nullopt;  // none when the system reports 0
    Ipv4Address address{};
    bool preferred = false;               // usable now: the interface is up and carries traffic
    bool operator==(const InterfaceAddress&) const = default;
};

// Interface types as IANA numbers them (ifType), the numbering the portable code reads.
inline constexpr std::uint32_t if_type_other = 1;
inline constexpr std::uint32_t if_type_ethernet = 6;
inline constexpr std::uint32_t if_type_ppp = 23;
inline constexpr std::uint32_t if_type_loopback = 24;
inline constexpr std::uint32_t if_type_ieee80211 = 71;
inline constexpr std::uint32_t if_type_tunnel = 131;

// The facts of one interface.
struct InterfaceEntry {
    bool hardware = false;             // backed by a physical device (a network card, a Wi-Fi chip)
    std::uint32_t type = if_type_other;
    std::string id;                    // what names the interface to NetworkProfiles
    bool operator==(const InterfaceEntry&) const = default;
};

class NetworkAdapters {
public:
    virtual ~NetworkAdapters() = default;

    // Every IPv4 unicast address of every interface, in the system's order; empty when the
    // query fails.
    [[nodiscard]] virtual std::vector<InterfaceAddress> interface_addresses() const = 0;
    // The facts of the interface with this index; none when there is no such interface or
    // they cannot be read.
    [[nodiscard]] virtual std::optional<InterfaceEntry> interface_entry(std::uint32_t index) const = 0;
    // The local IPv4 address that the system picks for the default route: a UDP socket bound
    // to 0.0.0.0:0 and connected (which sends nothing) towards a public address. None when
    // there is no route, the socket fails, or the address is IPv6 or 0.0.0.0.
    [[nodiscard]] virtual std::optional<Ipv4Address> route_local_address() const = 0;
};

// Where the Linux side looks. Tests point the folder at a fixture and the route target at
// loopback.
struct NetworkAdapterOptions {
    std::filesystem::path sysfs_net = "/sys/class/net";
    Ipv4Address route_target = {8, 8, 8, 8};
    std::uint16_t route_port = 53;
};

// Addresses from getifaddrs; hardware and medium from the interface's folder under
// `sysfs_net` (a `device` link means hardware; `wireless` or `phy80211` means Wi-Fi; `type`
// gives the rest). The interface's name is its id.
[[nodiscard]] std::shared_ptr<NetworkAdapters> create_network_adapters(NetworkAdapterOptions options = {});

}  // namespace mirevo::platform
