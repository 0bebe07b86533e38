// Addresses as the per-address limits and the motion sender check compare them.
#include <gtest/gtest.h>

#include <string>

#include "core/server/ip_address.hpp"

namespace mirevo {
namespace {

// Checks that an address has one canonical form for comparison while its text still shows the form
// it came in. Each row holds an address, its expected canonical form and the text of the original,
// and one parameterized test checks both; a separate test covers equality and ordering.
struct AddressCase {
    const char* label;
    IpAddress address;
    IpAddress canonical;
    std::string text;
};

class IpAddressForms : public ::testing::TestWithParam<AddressCase> {};

TEST_P(IpAddressForms, CanonicalFormAndText) {
    const AddressCase& c = GetParam();
    EXPECT_EQ(c.address.canonical(), c.canonical);
    EXPECT_EQ(c.address.to_string(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IpAddressForms,
    ::testing::Values(
        AddressCase{"ipv4", IpAddress::v4({192, 168, 1, 20}), IpAddress::v4({192, 168, 1, 20}), "192.168.1.20"},
        AddressCase{"ipv4_mapped_becomes_ipv4",
                    IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}),
                    IpAddress::v4({127, 0, 0, 1}), "0:0:0:0:0:ffff:7f00:1"},
        AddressCase{"ipv6_loopback_stays",
                    IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                    IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "0:0:0:0:0:0:0:1"},
        AddressCase{"ipv4_compatible_is_not_mapped",
                    IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}),
                    IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}), "0:0:0:0:0:0:7f00:1"},
        AddressCase{"link_local_ipv6",
                    IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0xab, 0xcd}),
                    IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0xab, 0xcd}),
                    "fe80:0:0:0:1234:0:0:abcd"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(IpAddressCompare, FamilyAndBytesBothCount) {
    const IpAddress v4 = IpAddress::v4({10, 0, 0, 1});
    const IpAddress mapped = IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1});
    // The same host in two families is unequal until canonical() is applied, so compare canonical
    // forms.
    EXPECT_NE(v4, mapped);
    EXPECT_EQ(v4, mapped.canonical());
    EXPECT_NE(v4, IpAddress::v4({10, 0, 0, 2}));
    // Asks only that unequal addresses are ordered, not which comes first.
    EXPECT_TRUE(v4 < IpAddress::v4({10, 0, 0, 2}) || IpAddress::v4({10, 0, 0, 2}) < v4);
}

}  // namespace
}  // namespace mirevo
