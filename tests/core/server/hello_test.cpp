// The hello's reading rules and the host's fixed handshake payloads, without a stream.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/server/hello.hpp"

namespace mirevo {
namespace {

// Checks how a phone's hello is parsed and which JSON the host sends back, all on in-memory
// strings. A table of bad payloads runs through one parameterized test that compares refusal
// reasons, then two tests follow accepted payloads field by field, and the last two compare the
// host's texts exactly. This helper gives read_hello a view, not a copy, so the string must
// outlive the call.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Exactly 32 lower-case hex digits, so a row that uses it is refused for its other fault.
const std::string kId = "0123456789abcdef0123456789abcdef";

struct RefusedHello {
    const char* label;
    std::string payload;
    const char* reason;
};

class HelloRefusal : public ::testing::TestWithParam<RefusedHello> {};

TEST_P(HelloRefusal, GivesItsReason) {
    auto hello = read_hello(bytes(GetParam().payload));
    ASSERT_FALSE(hello.has_value());
    EXPECT_EQ(hello.error(), GetParam().reason);
}

// Text that does not parse is a protocol error, while valid JSON without an integer v is a version
// refusal: [3] has no v, and 3.0 and "3" are not integers, so all three count as an older phone.
INSTANTIATE_TEST_SUITE_P(
    Hello, HelloRefusal,
    ::testing::Values(
        RefusedHello{"NotJson", "{\"v\":3,", "protocol"},
        RefusedHello{"TrailingGarbage", "{\"v\":3,\"id\":\"" + kId + "\"} x", "protocol"},
        RefusedHello{"Array", "[3]", "version_phone_older"},
        RefusedHello{"EmptyObject", "{}", "version_phone_older"},
        RefusedHello{"NoVersion", "{\"id\":\"" + kId + "\"}", "version_phone_older"},
        RefusedHello{"VersionTwo", "{\"v\":2,\"id\":\"" + kId + "\"}", "version_phone_older"},
        RefusedHello{"VersionWithFraction", "{\"v\":3.0,\"id\":\"" + kId + "\"}", "version_phone_older"},
        RefusedHello{"VersionAsText", "{\"v\":\"3\",\"id\":\"" + kId + "\"}", "version_phone_older"},
        RefusedHello{"NegativeVersion", "{\"v\":-3,\"id\":\"" + kId + "\"}", "version_phone_older"},
        RefusedHello{"VersionFour", "{\"v\":4,\"id\":\"" + kId + "\"}", "version_phone_newer"},
        // The version is looked at before the id.
        RefusedHello{"NewerWithoutId", "{\"v\":4}", "version_phone_newer"},
        RefusedHello{"NoId", "{\"v\":3}", "protocol"},
        RefusedHello{"UpperCaseId", "{\"v\":3,\"id\":\"0123456789ABCDEF0123456789ABCDEF\"}", "protocol"},
        RefusedHello{"ShortId", "{\"v\":3,\"id\":\"0123456789abcdef\"}", "protocol"},
        RefusedHello{"IdNotHex", "{\"v\":3,\"id\":\"0123456789abcdef0123456789abcdeg\"}", "protocol"},
        RefusedHello{"IdNotText", "{\"v\":3,\"id\":12345}", "protocol"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Hello, ReadsEveryFieldWithItsLimit) {
    const std::string payload = R"({"v":3,"id":")" + kId + R"(abcdef01","name":"Ann\u0007's phone","model":"Pixel 9",)"
                                R"("os":"android","app":"1.2.3+4","aid":"com.example-app_1","preset_mirror":"preset_mirror_v1",)"
                                R"("motion":true,"auto_idle":true,"extra":[1,2]})";
    auto hello = read_hello(bytes(payload));
    ASSERT_TRUE(hello.has_value()) << hello.error();
    // An id of 40 digits is cut to its first 32.
    EXPECT_EQ(hello->id, kId);
    EXPECT_EQ(hello->name, "Ann's phone");
    EXPECT_EQ(hello->model, "Pixel 9");
    EXPECT_EQ(hello->details, (HelloDetails{"android", "1.2.3+4", "com.example-app_1", true, true}));
    EXPECT_TRUE(hello->auto_idle);
}

TEST(Hello, TakesOnlyExactValuesForItsFlagsAndIdentifiers) {
    // Bad optional fields do not refuse the hello. A name of control characters alone becomes
    // Phone, an os with a space and a non-ASCII app become empty, and motion 1 or auto_idle "true"
    // count as false.
    const std::string payload = R"({"v":3,"id":")" + kId + R"(","name":"\u0001\u0002","os":"and roid",)"
                                R"("app":"ä","preset_mirror":"preset_mirror_v2","motion":1,"auto_idle":"true"})";
    auto hello = read_hello(bytes(payload));
    ASSERT_TRUE(hello.has_value()) << hello.error();
    EXPECT_EQ(hello->name, "Phone");
    EXPECT_EQ(hello->model, "");
    EXPECT_EQ(hello->details, (HelloDetails{"", "", "", false, false}));
    EXPECT_FALSE(hello->auto_idle);
}

TEST(Hello, HostHelloCarriesAutoIdleOnlyWhenAskedFor) {
    // Compared as text, so key order counts; a false auto_idle is left out, not sent as false.
    EXPECT_EQ(host_hello_payload("n0", "h1", false), R"({"host":"h1","nonce":"n0","v":3})");
    EXPECT_EQ(host_hello_payload("n0", "h1", true), R"({"auto_idle":true,"host":"h1","nonce":"n0","v":3})");
}

TEST(Hello, RefusalPayloadsHideTheLimitAndTheVersionDetail) {
    // Both version reasons give one payload, so the phone learns the accepted range but not which
    // side is older.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"version_phone_older", R"({"error":"version","max":3,"min":3})"},
        {"version_phone_newer", R"({"error":"version","max":3,"min":3})"},
        {"pairing_limit", R"({"error":"pairing_closed"})"},
        {"rate_limited", R"({"error":"rate_limited"})"},
        {"protocol", R"({"error":"protocol"})"},
    };
    for (const auto& [reason, payload] : cases) EXPECT_EQ(handshake_refusal_payload(reason), payload) << reason;
}

}  // namespace
}  // namespace mirevo
