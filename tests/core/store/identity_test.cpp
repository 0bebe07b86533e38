/*
 * Checks how the host's identity is made, turned into text and kept in a sealed file. Fresh
 * identities are taken apart with OpenSSL instead of being compared with stored bytes, since key
 * and certificate differ between runs. The record tests work on plain text; the IdentityFile tests
 * send the same text through a FakeSealer into identity.bin in a temporary folder. There
 * load_or_create_identity gets a new PhoneStore for each call, so an identity passes from one
 * start to the next through the file.
 */
#include "core/store/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "core/crypto/digest.hpp"
#include "core/store/phone_store.hpp"
#include "platform/fake/fake_sealer.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo {
namespace {

namespace fs = std::filesystem;
using platform::FakeSealer;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// d2i_X509 moves p past the bytes it consumed, so p at the end of the buffer shows that nothing
// follows the certificate. Malformed input gives null, and the EXPECT on p does not stop the test,
// so a caller must check the result before using it.
std::unique_ptr<X509, X509Free> parse_certificate(const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_EQ(p, der.data() + der.size()) << "trailing bytes after the certificate";
    return cert;
}

// d2i_AutoPrivateKey works out the key format by itself, so a successful parse does not prove
// PKCS#8. The size and byte comparisons in the first test are there for that. Bytes that are no
// key give null.
std::unique_ptr<EVP_PKEY, X509Free> parse_key(const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    return std::unique_ptr<EVP_PKEY, X509Free>(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

TEST(GenerateIdentity, CertificateAndKeyAsTheHostNeedsThem) {
    const auto identity = generate_identity();
    ASSERT_TRUE(identity.has_value()) << identity.error();
    EXPECT_TRUE(is_lower_hex(identity->host_id, 16)) << identity->host_id;

    auto cert = parse_certificate(identity->cert_der);
    ASSERT_TRUE(cert);
    auto key = parse_key(identity->key_der);
    ASSERT_TRUE(key);

    // The key: P-256 in the 138-byte PKCS#8 form with the uncompressed public point.
    EXPECT_EQ(identity->key_der.size(), 138u);
    EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "EC"));
    char group[32] = {};
    ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");
    const std::vector<std::uint8_t> pkcs8_head{0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07,
                                               0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a,
                                               0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    EXPECT_TRUE(std::equal(pkcs8_head.begin(), pkcs8_head.end(), identity->key_der.begin()));
    const std::vector<std::uint8_t> point_head{0x03, 0x42, 0x00, 0x04};
    // The uncompressed P-256 point takes the last 65 bytes: the form byte 0x04 and two 32-byte
    // coordinates. The comparison also covers the three bytes before it, so in a key of 138 bytes
    // it starts at offset 138 - 65 - 3 = 70.
    EXPECT_TRUE(std::equal(point_head.begin(), point_head.end(), identity->key_der.end() - 65 - 3));

    // The certificate: self-signed with that key, ECDSA with SHA-256.
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    // The line above compares the certificate's public key with this key; here the signature
    // itself is verified. Both are needed, because a certificate can carry this public key and
    // still be signed with another one.
    EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);

    // One common name "Mirevo" as a UTF8String.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0));
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))), NID_commonName);
    EXPECT_EQ(ASN1_STRING_type(cn), V_ASN1_UTF8STRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                          static_cast<std::size_t>(ASN1_STRING_length(cn))),
              "Mirevo");

    // Valid from 2025-01-01 00:00:00 to 2045-01-01 00:00:00 UTC.
    const auto expect_time = [](const ASN1_TIME* t, const char* when) {
        // Comparing the values as times leaves open how the certificate encodes them. An ASSERT in
        // the lambda returns from the lambda alone, so a failure on one bound does not skip the
        // other.
        ASN1_TIME* expected = ASN1_TIME_new();
        ASSERT_EQ(ASN1_TIME_set_string_X509(expected, when), 1);
        EXPECT_EQ(ASN1_TIME_compare(t, expected), 0) << when;
        ASN1_TIME_free(expected);
    };
    expect_time(X509_get0_notBefore(cert.get()), "20250101000000Z");
    expect_time(X509_get0_notAfter(cert.get()), "20450101000000Z");
}

TEST(GenerateIdentity, EachIdentityIsNew) {
    const auto a = generate_identity();
    const auto b = generate_identity();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->host_id, b->host_id);
    EXPECT_NE(a->key_der, b->key_der);
    EXPECT_NE(certificate_fingerprint(*a), certificate_fingerprint(*b));
}

// The first check pins the exact text that is written: compact, with bytes as numbers. The reader
// takes more than that: another member order, the unknown member x, or a plain array in field
// order. Bytes run from 0 to 255, so 255 is read while 256, -1 and 1.5 are refused. A missing or
// repeated member is an error and gets no default.
TEST(IdentityRecord, RoundTripAndForms) {
    const Identity identity{"0123456789abcdef", {0, 1, 255}, {48, 7}};
    const std::string text = serialize_identity(identity);
    EXPECT_EQ(text, R"({"host_id":"0123456789abcdef","cert_der":[0,1,255],"key_der":[48,7]})");
    const struct {
        std::string json;
        bool ok;
        std::string reason;
    } cases[] = {
        {text, true, ""},
        {R"(["0123456789abcdef",[0,1,255],[48,7]])", true, ""},
        {R"({"key_der":[48,7],"x":1,"cert_der":[0,1,255],"host_id":"0123456789abcdef"})", true, ""},
        {R"({"host_id":"0123456789abcdef","cert_der":[0,1,255]})", false, "missing field `key_der`"},
        {R"(["0123456789abcdef",[0,1,255]])", false, "invalid length 2"},
        {R"({"host_id":"a","host_id":"b","cert_der":[],"key_der":[]})", false, "duplicate field `host_id`"},
        {R"({"host_id":"a","cert_der":[256],"key_der":[]})", false, "0 to 255"},
        {R"({"host_id":"a","cert_der":[-1],"key_der":[]})", false, "0 to 255"},
        {R"({"host_id":"a","cert_der":[1.5],"key_der":[]})", false, "0 to 255"},
        {R"({"host_id":"a","cert_der":"AAEC","key_der":[]})", false, "field `cert_der`"},
        {R"({"host_id":1,"cert_der":[],"key_der":[]})", false, "field `host_id`"},
        {text + ",", false, "invalid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto read = deserialize_identity(c.json);
        ASSERT_EQ(read.has_value(), c.ok) << (read ? "" : read.error());
        if (c.ok) {
            EXPECT_EQ(*read, identity);
        } else {
            EXPECT_NE(read.error().find(c.reason), std::string::npos) << read.error();
        }
    }
}

// The stores made by store() are separate objects with no phones, but within a test they share
// folder and sealer, so a later one can open what an earlier one sealed.
class IdentityFile : public testing::Test {
protected:
    PhoneStore store() const { return PhoneStore{folder.path(), {}, sealer}; }
    fs::path path() const { return folder.path() / "identity.bin"; }

    test::TempFolder folder;
    std::shared_ptr<FakeSealer> sealer = std::make_shared<FakeSealer>();
};

// Two calls stand for two starts of the host. That the second gives an equal identity shows it was
// read from the file, since a newly generated one would have another key.
TEST_F(IdentityFile, FirstStartCreatesItAndLaterStartsReadTheSame) {
    const auto first = load_or_create_identity(store());
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(fs::is_regular_file(path()));
    EXPECT_FALSE(fs::exists(folder.path() / "identity.tmp"));
    const auto opened = sealer->open(test::read_bytes(path()));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, serialize_identity(*first));

    const auto second = load_or_create_identity(store());
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(certificate_fingerprint(*second), sha256_digest(first->cert_der));
}

// An identity that cannot be sealed is not handed out either, as the next start would find no file
// and make a different one.
TEST_F(IdentityFile, SealFailureCreatesNoFile) {
    sealer->set_fail_seal(true);
    const auto identity = load_or_create_identity(store());
    ASSERT_FALSE(identity.has_value());
    EXPECT_FALSE(fs::exists(path()));
}

// Any failure but a missing file is returned and the file is never replaced by a new
// identity: the old one is what every paired phone pins.
struct IdentityFault {
    const char* name;
    std::function<void(const fs::path& path, FakeSealer& sealer)> arrange;
    std::string reason;
};

class FailedIdentity : public IdentityFile, public testing::WithParamInterface<IdentityFault> {};

TEST_P(FailedIdentity, IsAnErrorAndTheFileStays) {
    GetParam().arrange(path(), *sealer);
    // symlink_status looks at the link itself. A status that follows links would report the
    // dangling link as a missing file both before and after, and its removal would go unnoticed.
    const auto status_before = fs::symlink_status(path()).type();
    const std::string before = fs::is_regular_file(path()) ? test::read_bytes(path()) : "";

    const auto identity = load_or_create_identity(store());
    ASSERT_FALSE(identity.has_value());
    EXPECT_NE(identity.error().find(GetParam().reason), std::string::npos) << identity.error();
    EXPECT_EQ(fs::symlink_status(path()).type(), status_before);
    if (fs::is_regular_file(path())) {
        EXPECT_EQ(test::read_bytes(path()), before);
    }
    // With no seal call, a replacement was not even prepared. The cases build their blobs with
    // sealed_form, which does not raise this count.
    EXPECT_EQ(sealer->seal_calls(), 0);
    EXPECT_FALSE(fs::exists(folder.path() / "identity.tmp"));
}

// The cases follow the path of a load: what stands at the path, then the opening of the seal, then
// the record inside. In each, something is already there, so making a new identity would be wrong.
INSTANTIATE_TEST_SUITE_P(
    Faults, FailedIdentity,
    testing::Values(
        IdentityFault{"folder_in_place", [](const fs::path& p, FakeSealer&) { fs::create_directory(p); },
                      "not a regular file"},
        IdentityFault{"dangling_link",
                      [](const fs::path& p, FakeSealer&) { fs::create_symlink(p.parent_path() / "gone", p); },
                      "link to a missing file"},
        IdentityFault{"sealed_by_another_user",
                      [](const fs::path& p, FakeSealer&) {
                          test::write_bytes(p, FakeSealer(0x01).sealed_form(
                                                   serialize_identity(Identity{"0123456789abcdef", {1}, {2}})));
                      },
                      "cannot open"},
        IdentityFault{"open_fails",
                      [](const fs::path& p, FakeSealer& s) {
                          test::write_bytes(p, s.sealed_form(serialize_identity(Identity{"a", {}, {}})));
                          // Set after the file is written, so the blob is good and the fault lies
                          // in the sealer alone.
                          s.set_fail_open(true);
                      },
                      "open refused"},
        IdentityFault{"tampered_blob",
                      [](const fs::path& p, FakeSealer& s) {
                          std::string blob = s.sealed_form(serialize_identity(Identity{"a", {}, {}}));
                          blob[blob.size() / 2] ^= 0x40;
                          test::write_bytes(p, blob);
                      },
                      "cannot read"},
        IdentityFault{"missing_member",
                      [](const fs::path& p, FakeSealer& s) {
                          test::write_bytes(p, s.sealed_form(R"({"host_id":"a","cert_der":[]})"));
                      },
                      "missing field `key_der`"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirevo
