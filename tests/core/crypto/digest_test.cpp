/*
 * Checks the hashing helpers against published values and against each other. HMAC results are
 * compared with fixed vectors, and the string and byte forms of the key must agree. The remaining
 * tests cover plain SHA-256, the equality test, the strict hex check and the random tokens.
 */
#include "core/crypto/digest.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace mirevo {
namespace {

std::string repeat(char byte, std::size_t count) { return std::string(count, byte); }

// Both ends are included, so 0x01 to 0x19 gives 25 bytes. The counter is an int because an 8-bit
// one would wrap at 0xff and the loop would not end.
std::string counting_key(std::uint8_t first, std::uint8_t last) {
    std::string key;
    for (int b = first; b <= last; ++b) key.push_back(static_cast<char>(b));
    return key;
}

struct HmacVector {
    const char* name;
    std::string key;
    std::string data;
    std::string expected;  // hex; shorter than 64 digits when the vector is truncated
};

// RFC 4231, test cases 1 to 7 (case 5 compares the first 128 bits only).
const std::vector<HmacVector> rfc4231 = {
    {"case1_short_key", repeat('\x0b', 20), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"case2_key_shorter_than_digest", "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"case3_combined_bytes", repeat('\xaa', 20), repeat('\xdd', 50),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"case4_counting_key", counting_key(0x01, 0x19), repeat('\xcd', 50),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"case5_truncated", repeat('\x0c', 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
    {"case6_key_longer_than_block", repeat('\xaa', 131), "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"case7_long_key_and_data", repeat('\xaa', 131),
     "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
     "be hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    {"empty_key_and_message", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
};

class HmacRfc4231 : public testing::TestWithParam<HmacVector> {};

TEST_P(HmacRfc4231, MatchesPublishedValueInLowerCaseHex) {
    const HmacVector& v = GetParam();
    const std::string mac = hmac_sha256_hex(v.key, v.data);
    ASSERT_EQ(mac.size(), 64u);
    // Compares as many digits as the vector gives: 32 for the truncated case, 64 for the others.
    EXPECT_EQ(mac.substr(0, v.expected.size()), v.expected);
    EXPECT_TRUE(is_lower_hex(mac, 64));
}

// Keys with bytes above 0x7f, such as 0xaa, must not change when they pass through a char string
// instead of a byte vector.
TEST_P(HmacRfc4231, ByteSpanKeyGivesTheSameMac) {
    const HmacVector& v = GetParam();
    const std::vector<std::uint8_t> key(v.key.begin(), v.key.end());
    EXPECT_EQ(hmac_sha256_hex(key, v.data), hmac_sha256_hex(v.key, v.data));
}

// The name of each vector becomes part of the test name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Vectors, HmacRfc4231, testing::ValuesIn(rfc4231),
                         [](const auto& info) { return std::string(info.param.name); });

// HMAC-SHA-256 works on 64-byte blocks and replaces a longer key with its digest. Keys of 65 and
// 64 bytes test both sides of that limit.
TEST(Hmac, KeyOfSixtyFiveBytesEqualsKeyOfItsDigest) {
    const std::string key = counting_key(0x00, 0x40);  // 65 bytes
    ASSERT_EQ(key.size(), 65u);
    const Sha256Digest hashed = sha256_digest(key);
    EXPECT_EQ(hmac_sha256_hex(key, "message"), hmac_sha256_hex(hashed, "message"));
    // A 64-byte key is used as it is, not hashed.
    const std::string block_key = key.substr(0, 64);
    EXPECT_NE(hmac_sha256_hex(block_key, "message"), hmac_sha256_hex(sha256_digest(block_key), "message"));
}

TEST(Sha256, KnownDigests) {
    // The length 3 is given explicitly for the input with a zero byte; built from the literal
    // alone, the string would end after the a.
    const struct {
        std::string input;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},  // zero byte hashed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(sha256_hex(c.input), c.hex);
        EXPECT_EQ(to_hex(sha256_digest(c.input)), c.hex);
    }
    const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
    EXPECT_EQ(sha256_hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ConstantTimeEq, Cases) {
    const std::string sixty_four(64, 'a');
    // The unequal pairs differ in length by one, in the last byte, in the first byte, in letter
    // case, or in a zero byte against a one, so stopping early or comparing as C strings would
    // show.
    const struct {
        std::string a;
        std::string b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {sixty_four, sixty_four, true},
        {sixty_four.substr(0, 63), sixty_four, false},
        {sixty_four, sixty_four.substr(0, 63), false},
        {sixty_four, sixty_four.substr(0, 63) + "b", false},
        {"b" + sixty_four.substr(1), sixty_four, false},
        {"abcdef", "ABCDEF", false},
        {std::string("a\0", 2), std::string("a\1", 2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(constant_time_eq(c.a, c.b), c.equal);
    }
}

TEST(Hex, LowerCaseAndStrictCheck) {
    const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(to_hex(bytes), "000fa0ff");
    // The second argument counts digits, not bytes: 8 for the four bytes above. Zero digits accept
    // the empty string, while upper case, a wrong length, a letter past f and a leading blank are
    // refused.
    const struct {
        std::string text;
        std::size_t digits;
        bool ok;
    } cases[] = {
        {"000fa0ff", 8, true}, {"000FA0FF", 8, false}, {"000fa0f", 8, false},
        {"000fa0ffa", 8, false}, {"000fa0fg", 8, false}, {"", 0, true}, {" 00fa0ff", 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_lower_hex(c.text, c.digits), c.ok);
    }
}

TEST(RandomHexToken, SixtyFourLowerCaseDigitsAndFreshEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string token = random_hex_token();
        EXPECT_TRUE(is_lower_hex(token, 64)) << token;
        seen.insert(token);
    }
    // A set drops duplicates, so a repeated token would leave fewer than 64.
    EXPECT_EQ(seen.size(), 64u);
    // The argument of random_hex counts bytes, and each byte gives two digits.
    EXPECT_TRUE(is_lower_hex(random_hex(8), 16));
}

}  // namespace
}  // namespace mirevo
