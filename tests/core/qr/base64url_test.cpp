#include "core/qr/base64url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirevo {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct EncodeCase {
    std::vector<std::uint8_t> bytes;
    std::string text;
};

class Base64urlRoundTrip : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Base64urlRoundTrip, EncodesWithoutPaddingAndDecodesBack) {
    const auto& c = GetParam();
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    const auto decoded = base64url_decode(c.text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Groups, Base64urlRoundTrip,
    ::testing::Values(EncodeCase{{}, ""}, EncodeCase{bytes_of("f"), "Zg"}, EncodeCase{bytes_of("fo"), "Zm8"},
                      EncodeCase{bytes_of("foo"), "Zm9v"}, EncodeCase{bytes_of("foob"), "Zm9vYg"},
                      // The two characters where base64url differs from base64 ("+" and "/").
                      EncodeCase{{0xFB, 0xFF, 0xBF}, "-_-_"}, EncodeCase{{0xFF, 0xFF}, "__8"},
                      EncodeCase{{0x00}, "AA"}));

class Base64urlRefuses : public ::testing::TestWithParam<std::string> {};

TEST_P(Base64urlRefuses, TextThatIsNotCanonicalUnpaddedBase64url) {
    EXPECT_FALSE(base64url_decode(GetParam()).has_value()) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Texts, Base64urlRefuses,
                         ::testing::Values("Zg==",    // padding
                                           "Zm8=",    // padding
                                           "Z",       // 4k + 1 characters carry no whole byte
                                           "Zm9vY",   // the same after a full group
                                           "Zh",      // bits beyond the last byte set
                                           "Zm9",     // ditto for a two-byte tail
                                           "+/8",     // plain base64's alphabet
                                           "Zm 9v",   // white space
                                           std::string("Zm\0v", 4)));

}  // namespace
}  // namespace mirevo
