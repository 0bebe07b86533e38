#pragma once
// An IP address without its port, as the server keys its per-address limits and checks
// the sender of motion datagrams. Kept free of the socket library so that the server
// state can be declared without it.
#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace mirevo {

struct IpAddress {
    enum class Family : std::uint8_t { V4 = 4, V6 = 6 };

    Family family = Family::V4;
    std::array<std::uint8_t, 16> bytes{};  // network order; an IPv4 address uses the first 4

    [[nodiscard]] static IpAddress v4(const std::array<std::uint8_t, 4>& octets) noexcept;
    [[nodiscard]] static IpAddress v6(const std::array<std::uint8_t, 16>& octets) noexcept;

    // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address a.b.c.d; any other
    // address as it is.
    [[nodiscard]] IpAddress canonical() const noexcept;

    // "192.168.1.20" or the full, uncompressed IPv6 form in lower-case hex groups.
    [[nodiscard]] std::string to_string() const;

    // Same family and same bytes: ::ffff:10.0.0.1 and 10.0.0.1 differ unless made canonical.
    auto operator<=>(const IpAddress&) const = default;
};

}  // namespace mirevo
