// Known answers for the phone's proofs, worked out apart from this code (Python's
// hashlib, hmac and cryptography), so a transcript built in the wrong order, with the
// wrong separator or under the wrong key fails here.
#include "tests/support/phone_crypto.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "core/crypto/transcripts.hpp"

namespace mirevo::test {
namespace {

// Fixed inputs of the expected values below; changing one means working out again the answers that
// use it.
const std::string kToken = "3c469e9d6c5875d37a43f353d4f88e61fcf812c66eee3457465a40b0da4153e0";
const std::string kNonce = "78377b525757b494427f89014f97d79928f3938d14eb51e20fb5dec9834eb304";
const std::string kFingerprint = "06298432e8066b29e2223bcc23aa9504b56ae508fabf3435508869b9c3190e22";
const std::string kPhoneId = "0123456789abcdef0123456789abcdef";
const std::string kReveal = "419a636ccc2aa55c7347c79971a738c3103b34254bd79c1a3d767df62a788b85";
const std::string kHostValue = "1b16b1df538ba12dc3f97edbb85caa7050d46c148134290feba80f8236c83db9";

// The bytes 00 to 0f, passed as raw bytes and not as hex text, which is the difference the QR case
// pins down.
std::vector<std::uint8_t> secret() {
    std::vector<std::uint8_t> bytes(16);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

// The computation is a function, so it runs inside the test body and a failure is reported under
// the case's name, not while the cases are being registered.
struct KnownAnswer {
    const char* name;
    std::function<std::string()> compute;
    const char* expected;
};

void PrintTo(const KnownAnswer& c, std::ostream* os) { *os << c.name; }

class PhoneProofs : public testing::TestWithParam<KnownAnswer> {};

TEST_P(PhoneProofs, MatchTheIndependentComputation) { EXPECT_EQ(GetParam().compute(), GetParam().expected); }

// The code cases fix the display format: six digits, padded with zeros on the left and split after
// the third, so 12345 becomes 012345 and then "012 345".
INSTANTIATE_TEST_SUITE_P(
    KnownAnswers, PhoneProofs,
    testing::Values(
        KnownAnswer{"AuthMacKeyedWithTokenText",
                    [] { return phone_auth_mac(kToken, kNonce, kFingerprint, kPhoneId); },
                    "812bfbd1f257ac97bc6cd17cf493353e94a5f3d41b29aa408e1bff72e35e059a"},
        KnownAnswer{"QrProofKeyedWithRawSecret",
                    [] { return phone_qr_proof(secret(), kNonce, kFingerprint, kPhoneId); },
                    "91d2ba2537ea09b3ac69d78141bd6df0cb0afc45c4af65253a7730112ae073e3"},
        KnownAnswer{"CommitmentOverRevealText", [] { return code_commitment(kReveal); },
                    "2607df877201d9c50397f27a470828fecf9ccefd8886b516970132e572f9608b"},
        KnownAnswer{"CodeOverFingerprintIdRevealAndHostValue",
                    [] { return code_text(code_number(kFingerprint, kPhoneId, kReveal, kHostValue)); }, "627 957"},
        KnownAnswer{"CodeZeroKeepsLeadingZeros", [] { return code_text(0); }, "000 000"},
        KnownAnswer{"CodeBelowThousandsPadded", [] { return code_text(12345); }, "012 345"},
        KnownAnswer{"CodeLargest", [] { return code_text(999999); }, "999 999"},
        KnownAnswer{"MotionDatagramSealedUnderKeyWithCounterNonce",
                    [] {
                        // Key bytes 00 to 1f.
                        std::array<std::uint8_t, 32> key{};
                        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
                        std::array<std::uint8_t, 8> sid{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};
                        std::array<MotionReport, 2> samples{MotionReport{1, 2, 3, 4, 5},
                                                            MotionReport{0, 0xff, 1, 0, 0}};
                        // After four leading bytes the expected text shows the sid a0 to a7 and
                        // the counter 01 to 08, high byte first, both unencrypted. That makes 20
                        // bytes; the 27 that follow bring the datagram to 47, which is 37 plus 5
                        // for each of the two samples.
                        return to_hex(seal_motion_datagram(key, sid, 0x0102030405060708, samples));
                    },
                    "4d564d31a0a1a2a3a4a5a6a70102030405060708ede7a7fba189a86311bfe8f68cb574021ba37d0b6f767a48e45bcd"}),
    [](const auto& info) { return std::string(info.param.name); });

// The phone and the host compute the same proofs and code from the same inputs.
TEST(PhoneAndHost, AgreeOnEveryProofAndTheCode) {
    // The inputs are random, so agreement cannot come from values built into either side; the
    // trace names the round that failed.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const std::string token = random_hex_token(), nonce = random_hex_token(), fingerprint = random_hex_token();
        const std::string id = random_hex(16), reveal = random_hex_token(), host_value = random_hex_token();
        std::array<std::uint8_t, 16> window_secret{};
        random_bytes(window_secret);

        const std::string mac = phone_auth_mac(token, nonce, fingerprint, id);
        EXPECT_EQ(mac, auth_mac(token, nonce, fingerprint, id));
        // Goes through the host's own checker as well, which could refuse a value that the
        // comparison above accepts.
        EXPECT_TRUE(check_auth_mac(token, mac, nonce, fingerprint, id));
        EXPECT_EQ(phone_qr_proof(window_secret, nonce, fingerprint, id), qr_proof(window_secret, nonce, fingerprint, id));
        // The commitment is the SHA-256 of the reveal's hex text, not of the bytes that text
        // stands for.
        EXPECT_EQ(code_commitment(reveal), sha256_hex(reveal));
        const std::uint32_t number = code_number(fingerprint, id, reveal, host_value);
        // The number and its text are compared separately, so a failure tells a wrong derivation
        // from wrong formatting.
        EXPECT_EQ(number, sas_code(fingerprint, id, reveal, host_value));
        EXPECT_EQ(code_text(number), format_sas(number));
    }
}

}  // namespace
}  // namespace mirevo::test
