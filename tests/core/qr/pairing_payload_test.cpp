/*
 * Checks how pairing details are packed into a compact binary record, how JSON takes over when a
 * part does not fit, and how either form travels in a link. The payload cases start from one valid
 * sample and change the fields under test, so a different result points to that change. In the
 * record the fields up to byte 63 have fixed offsets; a counted address list follows and the name
 * fills the rest, so the name's offset depends on how many addresses were kept. The link tests
 * decode the text after the prefix and compare it with the form built directly. The expiry is also
 * tested on its own, as a sum of clock time and time left.
 */
#include "core/qr/pairing_payload.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "core/qr/base64url.hpp"

namespace mirevo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Gives each position its own value, so a field that is shifted or cut short shows up in a
// comparison. Here the runs are 00 to 1F and A0 to AF, which do not overlap, so swapped fields are
// noticed too.
Bytes counting_bytes(std::size_t count, std::uint8_t first) {
    Bytes bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

const Bytes fingerprint = counting_bytes(32, 0x00);
const Bytes secret = counting_bytes(16, 0xA0);

// What this program hands over while a window is open.
QrPayload desk() {
    QrPayload p;
    p.k = "windows";
    // Sixteen hex digits, which the record packs into eight bytes.
    p.id = "00112233445566ff";
    p.n = "Desk";
    p.fp = base64url_encode(fingerprint);
    p.s = base64url_encode(secret);
    p.a = {"192.168.1.20:47820"};
    p.e = 1'700'000'300;
    return p;
}

// Returns an empty vector when the range runs past the end, so a record that is too short fails
// the comparison instead of being read out of bounds.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t count) {
    if (from + count > bytes.size()) return {};
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

// The name has no length byte in the record; it is whatever remains from this offset on. An offset
// equal to the size is valid and gives the empty name.
std::string text_from(const Bytes& bytes, std::size_t from) {
    return from <= bytes.size() ? std::string(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end()) : "";
}

TEST(CompactPayload, HeaderFieldsAtTheirOffsets) {
    const auto record = compact_payload(desk());
    ASSERT_TRUE(record.has_value());
    // 3 header bytes + 8 id + 32 fingerprint + 16 secret + 4 expiry + 1 address count + 6 for one
    // address + 4 for "Desk" = 74.
    ASSERT_EQ(record->size(), 74u);
    EXPECT_EQ((*record)[0], 1);  // marker
    EXPECT_EQ((*record)[1], 3);  // version
    EXPECT_EQ((*record)[2], 1);  // windows
    EXPECT_EQ(slice(*record, 3, 8), (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xFF}));
    EXPECT_EQ(slice(*record, 11, 32), fingerprint);
    EXPECT_EQ(slice(*record, 43, 16), secret);
    // Numbers are stored with the most significant byte first: 1700000300 is 0x6553F22C. The port
    // below follows the same order, 47820 being 0xBACC.
    EXPECT_EQ(slice(*record, 59, 4), (Bytes{0x65, 0x53, 0xF2, 0x2C}));  // 1 700 000 300
    EXPECT_EQ(slice(*record, 63, 7), (Bytes{1, 192, 168, 1, 20, 0xBA, 0xCC}));
    EXPECT_EQ(text_from(*record, 70), "Desk");
}

TEST(CompactPayload, KindCodes) {
    for (const auto& [kind, code] : std::vector<std::pair<std::string, int>>{{"vela", 0}, {"windows", 1}, {"mac", 2}}) {
        auto p = desk();
        p.k = kind;
        const auto record = compact_payload(p);
        ASSERT_TRUE(record.has_value()) << kind;
        EXPECT_EQ((*record)[2], code) << kind;
    }
}

TEST(CompactPayload, HostIdInEitherCase) {
    auto p = desk();
    p.id = "00112233445566FF";
    const auto record = compact_payload(p);
    ASSERT_TRUE(record.has_value());
    // Offset 10 is the last of the eight id bytes, which start at 3, and the only one whose digits
    // are letters, so it is where case could matter.
    EXPECT_EQ((*record)[10], 0xFF);
}

struct AddressCase {
    std::string label;
    std::vector<std::string> addresses;
    Bytes entries;  // count, then 6 bytes each
};

class CompactAddresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(CompactAddresses, KeepsTheFirstThreeIpv4SocketAddresses) {
    auto p = desk();
    p.a = GetParam().addresses;
    const auto record = compact_payload(p);
    ASSERT_TRUE(record.has_value());
    const auto& expected = GetParam().entries;
    // The list begins at 63 with its count, and its length varies, so the later offsets are
    // computed from the expected entries. Finding the name right after them, and the total size on
    // the next lines, shows that no bytes of a dropped address remain.
    EXPECT_EQ(slice(*record, 63, expected.size()), expected);
    EXPECT_EQ(text_from(*record, 63 + expected.size()), "Desk");
    EXPECT_EQ(record->size(), 63 + expected.size() + 4);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, CompactAddresses,
    ::testing::Values(
        AddressCase{"none", {}, {0}},
        AddressCase{"five", {"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3", "10.0.0.4:4", "10.0.0.5:5"},
                    {3, 10, 0, 0, 1, 0, 1, 10, 0, 0, 2, 0, 2, 10, 0, 0, 3, 0, 3}},
        AddressCase{"text_after_port", {"10.0.0.1:47820x", "10.0.0.2:47820"}, {1, 10, 0, 0, 2, 0xBA, 0xCC}},
        AddressCase{"port_above_65535", {"10.0.0.1:65536", "10.0.0.2:65535"}, {1, 10, 0, 0, 2, 0xFF, 0xFF}},
        AddressCase{"skipped_do_not_count", {"x", "256.0.0.1:1", "1.2.3:4", "1.2.3.4:", "1.2.3.4", "[::1]:47820",
                                             " 1.2.3.4:5", "1.2.3.4.5:6", "1.2.3.-4:5", "9.8.7.6:0"},
                    {1, 9, 8, 7, 6, 0, 0}},
        AddressCase{"fourth_valid_after_skips", {"a", "1.1.1.1:1", "b", "2.2.2.2:2", "3.3.3.3:3", "4.4.4.4:4"},
                    {3, 1, 1, 1, 1, 0, 1, 2, 2, 2, 2, 0, 2, 3, 3, 3, 3, 0, 3}},
        AddressCase{"extreme_values", {"255.255.255.255:65535", "0.0.0.0:0"},
                    {2, 255, 255, 255, 255, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}}),
    [](const auto& info) { return info.param.label; });

struct NameCase {
    std::string label;
    std::string name;
    // Counted in bytes, not characters, because the limit of 32 applies to the UTF-8 form.
    std::size_t kept;
};

class CompactName : public ::testing::TestWithParam<NameCase> {};

TEST_P(CompactName, AtMost32BytesEndingOnAWholeCharacter) {
    auto p = desk();
    // Without addresses the list is just its zero count at byte 63, so the name starts at 64.
    p.a.clear();
    p.n = GetParam().name;
    const auto record = compact_payload(p);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(text_from(*record, 64), GetParam().name.substr(0, GetParam().kept));
}

// The literals are split before "d" because d is a hex digit and would otherwise be read as part
// of the \xA9 escape. In multibyte_short, 8 bytes of "Kitchen " and 3 of the euro sign make 11, so
// nothing is cut.
INSTANTIATE_TEST_SUITE_P(
    Names, CompactName,
    ::testing::Values(NameCase{"empty", "", 0}, NameCase{"ascii_32", std::string(32, 'a'), 32},
                      NameCase{"ascii_40", std::string(40, 'b'), 32},
                      // "é" is two bytes: at offsets 31 and 32 it would be split.
                      NameCase{"two_byte_across_32", std::string(31, 'c') + "\xC3\xA9" "d", 31},
                      NameCase{"two_byte_ending_at_32", std::string(30, 'c') + "\xC3\xA9" "d", 32},
                      // "€" is three bytes from offset 30.
                      NameCase{"three_byte_across_32", std::string(30, 'e') + "\xE2\x82\xAC", 30},
                      // A four-byte character from offset 29 ends at 33.
                      NameCase{"four_byte_across_32", std::string(29, 'f') + "\xF0\x9F\x98\x80", 29},
                      NameCase{"multibyte_short", "Kitchen \xE2\x82\xAC", 11}),
    [](const auto& info) { return info.param.label; });

struct ExpiryCase {
    std::uint64_t e;
    Bytes written;
};

class CompactExpiry : public ::testing::TestWithParam<ExpiryCase> {};

// A value that needs more than 32 bits is stored as the maximum, not truncated: 0x100000005 would
// otherwise turn into 5, a time long past. 0xFFFFFFFF fits exactly and gives the same four bytes.
TEST_P(CompactExpiry, ThirtyTwoBitsOrAllOnes) {
    auto p = desk();
    p.e = GetParam().e;
    const auto record = compact_payload(p);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(slice(*record, 59, 4), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Values, CompactExpiry,
                         ::testing::Values(ExpiryCase{0, {0, 0, 0, 0}},
                                           ExpiryCase{0x01020304, {1, 2, 3, 4}},
                                           ExpiryCase{0xFFFFFFFE, {0xFF, 0xFF, 0xFF, 0xFE}},
                                           ExpiryCase{0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
                                           ExpiryCase{0x100000000, {0xFF, 0xFF, 0xFF, 0xFF}},
                                           ExpiryCase{0x100000005, {0xFF, 0xFF, 0xFF, 0xFF}}));

struct JsonCase {
    std::string label;
    QrPayload payload;
};

// Takes a plain function pointer, to which only lambdas without captures convert. The change is
// made on a fresh copy of the sample, so rows cannot affect one another.
QrPayload with(void (*change)(QrPayload&)) {
    auto p = desk();
    change(p);
    return p;
}

class JsonFormWhen : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonFormWhen, APartDoesNotFitTheCompactForm) {
    const auto& p = GetParam().payload;
    EXPECT_FALSE(compact_payload(p).has_value());
    const std::string json = json_payload(p);
    // The fallback must be the JSON text byte for byte, with no marker or wrapping added.
    EXPECT_EQ(payload_bytes(p), Bytes(json.begin(), json.end()));
}

// Some rows have the right length and fail on a character, others the reverse. id_signed_hex is 16
// characters long, but "+" is no hex digit. fp_hex uses only valid base64url characters, yet 64 of
// them decode to 48 bytes instead of 32.
INSTANTIATE_TEST_SUITE_P(
    Parts, JsonFormWhen,
    ::testing::Values(
        JsonCase{"kind_other", with([](QrPayload& p) { p.k = "linux"; })},
        JsonCase{"kind_capitalised", with([](QrPayload& p) { p.k = "Windows"; })},
        JsonCase{"kind_empty", with([](QrPayload& p) { p.k = ""; })},
        JsonCase{"id_odd_length", with([](QrPayload& p) { p.id = "00112233445566f"; })},
        JsonCase{"id_nine_bytes", with([](QrPayload& p) { p.id = "00112233445566ff00"; })},
        JsonCase{"id_seven_bytes", with([](QrPayload& p) { p.id = "00112233445566"; })},
        JsonCase{"id_not_hex", with([](QrPayload& p) { p.id = "00112233445566fg"; })},
        JsonCase{"id_signed_hex", with([](QrPayload& p) { p.id = "+0112233445566ff"; })},
        JsonCase{"fp_31_bytes", with([](QrPayload& p) { p.fp = base64url_encode(counting_bytes(31, 0)); })},
        JsonCase{"fp_33_bytes", with([](QrPayload& p) { p.fp = base64url_encode(counting_bytes(33, 0)); })},
        JsonCase{"fp_padded", with([](QrPayload& p) { p.fp += "="; })},
        JsonCase{"fp_hex", with([](QrPayload& p) { p.fp = std::string(64, 'a'); })},
        JsonCase{"s_15_bytes", with([](QrPayload& p) { p.s = base64url_encode(counting_bytes(15, 0)); })},
        JsonCase{"s_plain_base64", with([](QrPayload& p) { p.s = "+" + p.s.substr(1); })}),
    [](const auto& info) { return info.param.label; });

TEST(JsonPayload, KeysInOrderWithEveryAddressTheWholeNameAndFullExpiry) {
    auto p = desk();
    p.k = "linux";
    p.n = std::string(40, 'n');
    p.a = {"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3", "10.0.0.4:4", "bad"};
    p.e = 0x100000005;
    // The whole string is compared, so key order counts as well. None of the compact form's limits
    // apply here: the fourth address, the unparsable "bad" and all 40 name bytes stay, and
    // 0x100000005 is written in full as 4294967301.
    EXPECT_EQ(json_payload(p),
              "{\"v\":3,\"k\":\"linux\",\"id\":\"00112233445566ff\",\"n\":\"" + std::string(40, 'n') +
                  "\",\"fp\":\"" + p.fp + "\",\"s\":\"" + p.s +
                  "\",\"a\":[\"10.0.0.1:1\",\"10.0.0.2:2\",\"10.0.0.3:3\",\"10.0.0.4:4\",\"bad\"],\"e\":4294967301}");
}

TEST(JsonPayload, EscapesTheNameAndReplacesBytesThatAreNotUtf8) {
    auto p = desk();
    p.k = "linux";
    p.a.clear();
    // FF cannot occur in UTF-8, so it becomes the replacement character U+FFFD, EF BF BD, while
    // the valid euro sign passes through unchanged.
    p.n = "A \"B\" \xE2\x82\xAC \xFF";
    const std::string json = json_payload(p);
    EXPECT_NE(json.find("\"n\":\"A \\\"B\\\" \xE2\x82\xAC \xEF\xBF\xBD\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"a\":[]"), std::string::npos) << json;
}

TEST(PairingText, LinkPrefixIsTheConfiguredHost) {
    // The host macro has to expand to a string literal, since it is joined to its neighbours by
    // literal concatenation.
    EXPECT_EQ(pairing_link_prefix(), "https://" MIREVO_LINK_HOST "/link#");
}

TEST(PairingText, PrefixThenTheUnpaddedPayload) {
    // Names of 4 to 6 bytes make the record 74, 75 and 76 bytes: every tail length.
    for (const std::string name : {"Desk", "Desk2", "Desk23"}) {
        auto p = desk();
        p.n = name;
        const std::string text = pairing_text(p);
        // This has to hold before the prefix is cut off below: on a text shorter than the prefix,
        // substr would throw.
        ASSERT_TRUE(text.starts_with(pairing_link_prefix())) << text;
        // Padded base64 would end in "=" for 74 and 76 bytes, which leave remainders of 2 and 1
        // when divided by 3; 75 divides evenly.
        EXPECT_FALSE(text.ends_with("=")) << text;
        const auto fragment = base64url_decode(std::string_view(text).substr(pairing_link_prefix().size()));
        ASSERT_TRUE(fragment.has_value()) << text;
        EXPECT_EQ(*fragment, *compact_payload(p)) << name;
    }
}

TEST(PairingText, CarriesTheJsonFormWhenTheCompactOneDoesNotFit) {
    auto p = desk();
    // Three hex digits cannot make an eight-byte id, which forces the JSON form.
    p.id = "abc";
    const std::string text = pairing_text(p);
    const auto fragment = base64url_decode(std::string_view(text).substr(pairing_link_prefix().size()));
    ASSERT_TRUE(fragment.has_value());
    EXPECT_EQ(std::string(fragment->begin(), fragment->end()), json_payload(p));
}

struct ExpiryFromClocks {
    std::uint64_t now;
    std::chrono::steady_clock::duration left;
    std::uint64_t e;
};

class QrExpiry : public ::testing::TestWithParam<ExpiryFromClocks> {};

TEST_P(QrExpiry, NowPlusWholeSecondsLeft) {
    EXPECT_EQ(qr_expiry(GetParam().now, GetParam().left), GetParam().e);
}

// Partial seconds are dropped, so 299,999 ms adds 299 and 999 ms adds nothing. A negative
// remainder counts as zero and leaves now unchanged. The sum may pass 32 bits, but at the 64-bit
// end it stops at the maximum: only 15 seconds fit above 0xFFFFFFFFFFFFFFF0, and an hour would
// wrap round to a small number.
INSTANTIATE_TEST_SUITE_P(
    Clocks, QrExpiry,
    ::testing::Values(ExpiryFromClocks{1'700'000'000, 300s, 1'700'000'300},
                      ExpiryFromClocks{1'700'000'000, 299'999ms, 1'700'000'299},
                      ExpiryFromClocks{1'700'000'000, 999ms, 1'700'000'000},
                      ExpiryFromClocks{1'700'000'000, -5s, 1'700'000'000},
                      ExpiryFromClocks{0xFFFFFFFF, 1s, 0x100000000},
                      ExpiryFromClocks{0xFFFFFFFFFFFFFFF0, std::chrono::hours(1), 0xFFFFFFFFFFFFFFFF}));

}  // namespace
}  // namespace mirevo
