/*
 * Builds addresses from raw octets, folds IPv4-mapped IPv6 addresses to plain IPv4 and prints both
 * families.
 */
#include "core/server/ip_address.hpp"

#include <algorithm>
#include <cstdio>

namespace mirevo {

IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& octets) noexcept {
    IpAddress address;
    address.family = Family::V4;
    // The other twelve bytes stay zero from the default initializer; the defaulted comparison
    // covers all sixteen, so equality of IPv4 addresses depends on that.
    std::copy(octets.begin(), octets.end(), address.bytes.begin());
    return address;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& octets) noexcept {
    IpAddress address;
    address.family = Family::V6;
    address.bytes = octets;
    return address;
}

IpAddress IpAddress::canonical() const noexcept {
    if (family != Family::V6) return *this;
    static constexpr std::array<std::uint8_t, 12> mapped_prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(mapped_prefix.begin(), mapped_prefix.end(), bytes.begin())) return *this;
    return v4({bytes[12], bytes[13], bytes[14], bytes[15]});
}

std::string IpAddress::to_string() const {
    char text[48];
    if (family == Family::V4) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    } else {
        int at = 0;
        for (int group = 0; group < 8; ++group) {
            // Each group joins two bytes, high one first: 0x0d and 0xb8 print as "db8", without
            // leading zeros. At most 39 characters and the terminator are written, which fits the
            // buffer.
            at += std::snprintf(text + at, sizeof text - static_cast<std::size_t>(at), group ? ":%x" : "%x",
                                (bytes[2 * group] << 8) | bytes[2 * group + 1]);
        }
    }
    return text;
}

}  // namespace mirevo
