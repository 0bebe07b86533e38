/*
 * Pins the exact text that is hashed for the MAC, the QR proof and the SAS code, and the results
 * for one shared set of inputs. The label and transcript tests fix the text layout; the
 * known-value tests compare whole results with constants, so a change in layout, key form or hash
 * shows up as a mismatch. The MAC cases start from one accepted call and alter one argument at a
 * time, which shows that the check depends on it. The last tests turn codes into display text and
 * read them back as numbers.
 */
#include "core/crypto/transcripts.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>

#include "core/crypto/digest.hpp"
#include "core/crypto/labels.hpp"

namespace mirevo {
namespace {

// Fixed inputs whose expected outputs were computed independently of this code.
const std::string fingerprint = [] {
    // Thirty-two repeats of two hex digits give 64 characters, the length of a SHA-256 digest in
    // hex. The other fixtures built this way repeat a different pair, so swapping two of them
    // changes the transcript.
    std::string s;
    for (int i = 0; i < 32; ++i) s += "ab";
    return s;
}();
const std::string phone_id = "0123456789abcdef0123456789abcdef";
const std::string nonce = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "cd";
    return s;
}();
const std::string token = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "ef";
    return s;
}();
const std::string reveal = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "12";
    return s;
}();
const std::string host_value = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "34";
    return s;
}();
constexpr std::array<std::uint8_t, 16> window_secret{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Tied to the exact fixtures above: editing a fixture needs new values computed outside the code
// under test, because pasting in that code's own output would make the comparison prove nothing.
constexpr const char* expected_mac = "4ee0843a62a25746c44c7ac9da11b06791cb0b391ec982e8ed732085e1feab45";
constexpr const char* expected_proof = "f2656f12797ebf9c5e86b2a61fe90ece34c7d25165037e6e3f5018c71a7048f6";
constexpr std::uint32_t expected_sas = 881634;

std::string upper(std::string text) {
    // toupper is undefined for negative values other than EOF, and plain char may be signed, hence
    // the cast.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(Labels, LengthsAndNoSeparator) {
    for (const std::string_view label : {auth_label, qr_proof_label, sas_label}) {
        // Parts are joined with a bar, so a bar inside a label would blur where the label ends.
        EXPECT_EQ(label.find('|'), std::string_view::npos) << label;
    }
    EXPECT_EQ(auth_label.size(), 8u);
    EXPECT_EQ(qr_proof_label.size(), 11u);
    EXPECT_EQ(sas_label.size(), 7u);
}

TEST(Transcripts, PartsJoinedByBarLabelFirstNoTerminator) {
    // The one-letter parts differ within a call, so a swapped order or a trailing bar shows in the
    // literal.
    EXPECT_EQ(auth_transcript("N", "F", "I"), "MVAUTHv3|N|F|I");
    EXPECT_EQ(qr_proof_transcript("N", "F", "I"), "MVQRPROOFv3|N|F|I");
    EXPECT_EQ(sas_transcript("F", "I", "R", "V"), "MVSASv3|F|I|R|V");
}

TEST(AuthMac, KnownValueKeyedWithTokenText) {
    EXPECT_EQ(auth_mac(token, nonce, fingerprint, phone_id), expected_mac);
}

struct MacCase {
    const char* name;
    // nullopt stands for a phone with no stored token, which is a different case from an empty
    // token.
    std::optional<std::string> token;
    std::string mac;
    std::string nonce;
    std::string fingerprint;
    std::string phone_id;
    bool accepted;
};

class CheckAuthMac : public testing::TestWithParam<MacCase> {};

TEST_P(CheckAuthMac, AcceptsOnlyTheExactLowerCaseMac) {
    const MacCase& c = GetParam();
    std::optional<std::string_view> stored;
    // The view borrows from the parameter object, which gtest keeps alive while the test runs.
    if (c.token) stored = *c.token;
    EXPECT_EQ(check_auth_mac(stored, c.mac, c.nonce, c.fingerprint, c.phone_id), c.accepted);
}

// The short MAC is a true prefix, 63 of 64 characters, so a comparison that stopped at the shorter
// length would accept it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckAuthMac,
    testing::Values(
        MacCase{"right", token, expected_mac, nonce, fingerprint, phone_id, true},
        MacCase{"no_phone_record", std::nullopt, expected_mac, nonce, fingerprint, phone_id, false},
        MacCase{"upper_case_mac", token, upper(expected_mac), nonce, fingerprint, phone_id, false},
        MacCase{"short_mac", token, std::string(expected_mac).substr(0, 63), nonce, fingerprint, phone_id, false},
        MacCase{"empty_mac", token, "", nonce, fingerprint, phone_id, false},
        MacCase{"other_token", reveal, expected_mac, nonce, fingerprint, phone_id, false},
        MacCase{"other_nonce", token, expected_mac, host_value, fingerprint, phone_id, false},
        MacCase{"other_fingerprint", token, expected_mac, nonce, reveal, phone_id, false},
        MacCase{"other_phone", token, expected_mac, nonce, fingerprint, "0123456789abcdef0123456789abcdee",
                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckAuthMac, KeyIsTheTokenTextNotTheBytesItSpells) {
    std::array<std::uint8_t, 32> spelled{};
    // Decoding the token's 64 hex characters would give these 32 bytes of 0xef.
    spelled.fill(0xef);
    const std::string by_bytes = hmac_sha256_hex(spelled, auth_transcript(nonce, fingerprint, phone_id));
    EXPECT_FALSE(check_auth_mac(token, by_bytes, nonce, fingerprint, phone_id));
}

TEST(QrProof, KnownValueKeyedWithRawSecret) {
    EXPECT_EQ(qr_proof(window_secret, nonce, fingerprint, phone_id), expected_proof);
    // Keyed with the hex text of the secret instead, it differs.
    EXPECT_NE(hmac_sha256_hex(to_hex(window_secret), qr_proof_transcript(nonce, fingerprint, phone_id)),
              expected_proof);
}

TEST(QrProof, DiffersFromAuthMacOverSameValues) {
    // The label keeps a proof from standing in for a MAC and the other way round.
    const std::string secret_text(window_secret.begin(), window_secret.end());
    // Both sides use the same 16 key bytes; the iterator pair keeps the leading zero byte, at
    // which a C string would end.
    EXPECT_NE(qr_proof(window_secret, nonce, fingerprint, phone_id),
              auth_mac(secret_text, nonce, fingerprint, phone_id));
}

TEST(SasCode, KnownValueAndEachPartMatters) {
    EXPECT_EQ(sas_code(fingerprint, phone_id, reveal, host_value), expected_sas);
    EXPECT_NE(sas_code(fingerprint, phone_id, host_value, reveal), expected_sas);  // r and n swapped
    EXPECT_NE(sas_code(nonce, phone_id, reveal, host_value), expected_sas);
}

TEST(Commitment, IsSha256OfRevealText) {
    EXPECT_EQ(sha256_hex(reveal), "05794fa8e961b0692a309f27fe480645619492b5f6a815afa427f952b98ecf8f");
}

TEST(FormatSas, SixDigitsWithSpaceAfterThird) {
    const struct {
        std::uint32_t code;
        const char* text;
    } cases[] = {
        {0, "000 000"},     {999999, "999 999"}, {12345, "012 345"}, {1000, "001 000"},
        {999, "000 999"},   {100000, "100 000"}, {881634, "881 634"}, {7, "000 007"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_sas(c.code), c.text) << c.code;
    }
}

TEST(FormatSas, EveryCodeOfSasCodeFormatsToSevenCharacters) {
    // The inputs are random, so a failure may not repeat with the same values.
    for (int i = 0; i < 200; ++i) {
        const std::uint32_t code = sas_code(fingerprint, phone_id, random_hex_token(), random_hex_token());
        ASSERT_LT(code, 1'000'000u);
        const std::string text = format_sas(code);
        // Fatal on a wrong length, because the index and the substr calls below rely on seven
        // characters.
        ASSERT_EQ(text.size(), 7u);
        EXPECT_EQ(text[3], ' ');
        // Reads the text back: "881 634" gives 881 * 1000 + 634 = 881634. stoul works in base 10,
        // so a group such as "012" reads as 12.
        EXPECT_EQ(std::stoul(text.substr(0, 3)) * 1000 + std::stoul(text.substr(4)), code);
    }
}

}  // namespace
}  // namespace mirevo
