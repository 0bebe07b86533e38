/*
 * Checks how minisign public keys and signatures are read, how a signature is verified over an
 * open file and over bytes in memory, and how strict the base64 decoder is. The fixture makes two
 * key pairs and parses the first one's public key, which the fixture's tests verify against. A
 * typical test signs some content, decodes the signature to its text, changes one part, encodes it
 * again and expects a particular error text. Those texts tell the stages apart: wrong key id,
 * refused form, failed signature, failed trusted comment.
 */
#include "app/updates/minisign.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"
#include "tests/app/updates/signing_keys.hpp"

namespace mirevo::updates {
namespace {

using test::base64_of;
using test::SignatureForm;
using test::SigningKey;

// The signature file's text with its trusted comment line replaced.
std::string with_trusted_comment(const std::string& signature_base64, std::string_view comment) {
    // The whole signature file travels as base64, and its second line is base64 again inside that.
    // The result is dereferenced unchecked, so the input must come from a successful sign.
    std::string file = *base64_decode(signature_base64);
    // The search starts after the first newline because the first line's "untrusted comment: "
    // itself contains "trusted comment: ", two letters in.
    const auto start = file.find("trusted comment: ", file.find('\n') + 1);
    const auto end = file.find('\n', start);
    // The signature line below the comment stays as it was, so it no longer matches the new text.
    file.replace(start, end - start, "trusted comment: " + std::string(comment));
    return base64_of(file);
}

class Minisign : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use both
        // keys without checking them again.
        ASSERT_TRUE(key_.ok()) << "minisign could not make a key pair";
        ASSERT_TRUE(other_.ok());
        auto parsed = read_public_key(key_.public_key());
        ASSERT_TRUE(parsed) << parsed.error();
        public_key_ = *parsed;
    }

    // A signature that cannot be read comes back through the same error channel as one that does
    // not verify, so a comparison of the text also shows which stage refused. Each call writes to
    // the same path.
    std::expected<void, std::string> verify_as_file(std::string_view content, const std::string& signature_base64) {
        const auto signature = read_signature(signature_base64);
        if (!signature) return std::unexpected(signature.error());
        const auto path = folder_ / "file";
        test::write_bytes(path, content);
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        return verify_file(public_key_, *signature, fd.get());
    }

    SigningKey key_{"release"};
    SigningKey other_{"other"};
    PublicKey public_key_;
    test::TempFolder folder_{"mirevo-minisign-file"};
    // 300,009 bytes: 300,000 times 'x', then the nine letters of "installer".
    const std::string content_ = std::string(300'000, 'x') + "installer";
};

TEST_F(Minisign, APrehashedSignatureVerifiesOverFileAndBytes) {
    const std::string signature = key_.sign(content_, "mirevo-desktop 1.2.0 linux-x86_64");
    ASSERT_FALSE(signature.empty());
    const auto parsed = read_signature(signature);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->form, Signature::Form::prehashed);
    EXPECT_EQ(parsed->trusted_comment, "mirevo-desktop 1.2.0 linux-x86_64");
    EXPECT_TRUE(verify_as_file(content_, signature));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(content_.data());
    EXPECT_TRUE(verify_bytes(public_key_, *parsed, {bytes, content_.size()}));
    // Empty content has a valid signature too, so a file of zero bytes must verify and not be
    // taken for a read failure.
    EXPECT_TRUE(verify_as_file("", key_.sign("", "mirevo-desktop 1.2.0 linux-x86_64")));
}

// The legacy form still parses and is reported as such; the refusal comes only at verification,
// with the same text for a file and for bytes.
TEST_F(Minisign, ALegacySignatureIsRefusedEvenWhenItHolds) {
    const std::string signature = key_.sign(content_, "mirevo-desktop 1.2.0 linux-x86_64", SignatureForm::legacy);
    const auto parsed = read_signature(signature);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->form, Signature::Form::legacy);
    EXPECT_EQ(verify_as_file(content_, signature).error(), "legacy signatures are refused");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(content_.data());
    EXPECT_EQ(verify_bytes(public_key_, *parsed, {bytes, content_.size()}).error(), "legacy signatures are refused");
}

// The algorithm label is outside every signature: an "ED" signature relabelled "Ed" would
// hold over a 64-byte file that is the signed file's digest, under the same trusted comment.
TEST_F(Minisign, APrehashedSignatureRelabelledLegacyDoesNotVerifyTheDigestFile) {
    std::string file = *base64_decode(key_.sign(content_, "mirevo-desktop 1.2.0 linux-x86_64"));
    const auto line = file.find('\n') + 1;
    const auto line_end = file.find('\n', line);
    std::string raw = *base64_decode(file.substr(line, line_end - line));
    ASSERT_EQ(raw.substr(0, 2), "ED");
    // Only the second letter of the label changes, "ED" to "Ed"; the key id and the signature
    // bytes stay valid.
    raw[1] = 'd';
    file.replace(line, line_end - line, base64_of(raw));

    // BLAKE2b-512 gives 64 bytes. This digest is the message a prehashed signature really signs,
    // so as a file's content it would satisfy a legacy check.
    std::string digest(64, '\0');
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(content_.data(), content_.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                         EVP_blake2b512(), nullptr),
              1);
    EXPECT_EQ(verify_as_file(digest, base64_of(file)).error(), "legacy signatures are refused");
}

TEST_F(Minisign, RefusesWhatWasNotSignedByThisKeyAsItIs) {
    const std::string signature = key_.sign(content_, "mirevo-desktop 1.2.0 linux-x86_64");
    std::string flipped = content_;
    // One bit in the run of 'x' turns that letter (0x78) into 'y' (0x79); the length stays the
    // same.
    flipped[1234] ^= 0x01;
    EXPECT_EQ(verify_as_file(flipped, signature).error(), "the signature does not verify");
    EXPECT_FALSE(verify_as_file(content_.substr(0, content_.size() - 1), signature));
    // Content and content signature are intact here, so the error must come from the second
    // signature, the one that covers the trusted comment.
    EXPECT_EQ(verify_as_file(content_, with_trusted_comment(signature, "mirevo-desktop 9.9.9 linux-x86_64")).error(),
              "the trusted comment's signature does not verify");
    EXPECT_EQ(verify_as_file(content_, other_.sign(content_, "mirevo-desktop 1.2.0 linux-x86_64")).error(),
              "the signature is from another key");
}

TEST_F(Minisign, ASignatureUnderAnotherKeyWithTheSameIdFails) {
    const std::string signature = key_.sign(content_, "c");
    PublicKey impostor = *read_public_key(other_.public_key());
    // With the id copied, the comparison of key ids passes, and only the signature check against
    // the other key's material can refuse.
    impostor.id = public_key_.id;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(content_.data());
    EXPECT_EQ(verify_bytes(impostor, *read_signature(signature), {bytes, content_.size()}).error(),
              "the signature does not verify");
}

TEST_F(Minisign, AFlippedSignatureByteFails) {
    std::string file = *base64_decode(key_.sign(content_, "c"));
    const auto line = file.find('\n') + 1;
    std::string raw = *base64_decode(file.substr(line, file.find('\n', line) - line));
    // The decoded line is a 2-byte label, an 8-byte key id and a 64-byte signature, so byte 40 is
    // byte 30 of the signature. A change in the first ten bytes would give a different error.
    raw[40] ^= 0x20;
    file.replace(line, file.find('\n', line) - line, base64_of(raw));
    EXPECT_EQ(verify_as_file(content_, base64_of(file)).error(), "the signature does not verify");
}

TEST(MinisignFiles, RefusesMalformedKeysAndSignatures) {
    SigningKey key;
    ASSERT_TRUE(key.ok());
    const std::string pub = *base64_decode(key.public_key());
    const std::string sig = *base64_decode(key.sign("x", "c"));
    EXPECT_TRUE(parse_public_key_file(pub));
    EXPECT_TRUE(parse_signature_file(sig));

    const auto second_line = [](const std::string& file) {
        const auto at = file.find('\n') + 1;
        return file.substr(at, file.find('\n', at) - at);
    };
    std::string wrong_algorithm = *base64_decode(second_line(sig));
    wrong_algorithm[1] = 'X';
    // Starts at the newline that ends the second line, so a replacement second line can be joined
    // in front without adding one.
    const std::string sig_rest = sig.substr(sig.find('\n', sig.find('\n') + 1));
    // In order: nothing at all, the key line without its comment, a first line without the
    // "untrusted comment:" start, a line too many, and a key cut short. Dropping four base64
    // characters removes exactly three bytes, so the last one still decodes and must be refused
    // for its length.
    for (const std::string& bad : {std::string(""), pub.substr(pub.find('\n') + 1), "comment\n" + second_line(pub) + "\n",
                                   pub + "extra\n", "untrusted comment: x\n" + second_line(pub).substr(4) + "\n"}) {
        EXPECT_FALSE(parse_public_key_file(bad)) << bad;
    }
    // rfind cuts before the third line, leaving the first two. The others put an unknown label
    // "EX", then a public key's shorter line, where the signature belongs.
    for (const std::string& bad : {std::string(""), sig.substr(0, sig.rfind("trusted comment")),
                                   "untrusted comment: x\n" + base64_of(wrong_algorithm) + sig_rest,
                                   "untrusted comment: x\n" + second_line(pub) + sig_rest}) {
        EXPECT_FALSE(parse_signature_file(bad)) << bad;
    }
    EXPECT_FALSE(read_public_key(key.public_key() + "\n"));
    EXPECT_FALSE(read_signature("not base64!"));
}

TEST(MinisignBase64, IsStrict) {
    EXPECT_EQ(*base64_decode("TWFu"), "Man");
    EXPECT_EQ(*base64_decode("TWE="), "Ma");
    EXPECT_EQ(*base64_decode("TQ=="), "M");
    EXPECT_EQ(*base64_decode(""), "");
    // "TR==" and "TWF=" have set bits that the padding says are unused: Q is 010000 and leaves
    // four zero bits after "M", while R is 010001. The rest are missing, misplaced or surplus
    // padding, a newline, and the URL alphabet.
    for (const char* bad : {"TWF", "TW=u", "TQ=a", "T===", "TR==", "TWF=", "TW\nu", "TWFu====", "-_AA"}) {
        EXPECT_FALSE(base64_decode(bad)) << bad;
    }
}

}  // namespace
}  // namespace mirevo::updates
