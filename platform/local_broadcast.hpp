#pragma once
// Datagrams to the local networks' broadcast addresses: the one-off nudge with which the
// program makes the system ask the user for local-network access. Only the listing and the
// sending live here; which addresses get a datagram is decided above this layer.
//
// Keeps no state; any thread. Tests never use the real one to broadcast: they hand the
// portable code the fake, and try the real one only towards loopback.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network_adapters.hpp"

namespace mirevo::platform {

// One IPv4 address of one interface with the broadcast address of its network.
struct Ipv4Interface {
    std::string name;  // raw bytes, as the system names the interface
    Ipv4Address address{};
    std::optional<Ipv4Address> broadcast;  // none: the interface has no broadcast address
    bool operator==(const Ipv4Interface&) const = default;
};

class LocalBroadcast {
public:
    virtual ~LocalBroadcast() = default;

    // Every IPv4 address of every interface, loopback included, in the system's order;
    // none when the list cannot be read.
    [[nodiscard]] virtual std::optional<std::vector<Ipv4Interface>> ipv4_interfaces() const = 0;

    // Opens a UDP socket bound to 0.0.0.0 port 0, allows broadcast on it, sends `bytes` as
    // one datagram to `to`:`port` and closes the socket. Only a socket that cannot be
    // opened or bound is an error (the system's text); a refused broadcast permission or a
    // failed send are not reported, because nobody waits for the datagram.
    [[nodiscard]] virtual std::expected<void, std::string> send_datagram(const Ipv4Address& to, std::uint16_t port,
                                                                         std::string_view bytes) = 0;
};

// getifaddrs and one socket per datagram.
[[nodiscard]] std::shared_ptr<LocalBroadcast> create_local_broadcast();

}  // namespace mirevo::platform
