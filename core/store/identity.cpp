/*
 * Gives the host its lasting identity: a host id, a P-256 private key and a self-signed
 * certificate for that key. load_or_create_identity reads the sealed file, opens it with the
 * store's sealer and parses the JSON; when there is no file, it generates an identity, seals its
 * JSON and writes it before handing it out. The writer and the parser must agree on the field
 * names, or a stored identity can no longer be read. Failures travel up as text, and the first one
 * ends the work.
 */
#include "core/store/identity.hpp"

#include <openssl/bn.h>
#include <openssl/core.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <memory>

#include "core/crypto/digest.hpp"
#include "core/store/phone_store.hpp"
#include "core/store/record_json.hpp"
#include "core/store/sealed_file.hpp"

namespace mirevo {
namespace {

using record_json::Field;

// deserialize_identity picks the fields by their position here (0, 1, 2), so a change of order
// must be made there too.
constexpr std::array<Field, 3> identity_fields{{{"host_id", true}, {"cert_der", true}, {"key_der", true}}};

// The free function is a template argument, so the deleter holds no state and each OpenSSL type
// gets its own unique_ptr type that cannot call the wrong function.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using EncoderPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX_free>>;

// The reason of the last OpenSSL error, for a message that says which step failed.
std::string openssl_failure(std::string_view step) {
    // ERR_get_error takes one entry off the thread's error queue; clearing the rest keeps
    // leftovers from being reported as the reason of a later failure.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string text = "identity: " + std::string(step) + " failed";
    if (code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += std::string(" (") + reason + ")";
    }
    return text;
}

// Writes the bytes as a JSON array of decimal numbers: the bytes 0x30 0x82 become [48,130], and no
// bytes become [].
void append_bytes(std::string& out, const std::vector<std::uint8_t>& bytes) {
    out += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(bytes[i]);
    }
    out += ']';
}

std::expected<std::vector<std::uint8_t>, std::string> pkcs8_der(EVP_PKEY* key) {
    EncoderPtr encoder(OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr));
    unsigned char* data = nullptr;
    std::size_t length = 0;
    if (!encoder || OSSL_ENCODER_to_data(encoder.get(), &data, &length) != 1) {
        return std::unexpected(openssl_failure("key encoding"));
    }
    // The encoder's buffer holds the private key in plain form, so it is wiped as it is freed; the
    // copy in the vector belongs to the caller.
    std::vector<std::uint8_t> der(data, data + length);
    OPENSSL_clear_free(data, length);
    return der;
}

std::expected<std::vector<std::uint8_t>, std::string> self_signed_certificate(EVP_PKEY* key) {
    CertPtr cert(X509_new());
    NamePtr name(X509_NAME_new());
    BignumPtr serial(BN_new());
    if (!cert || !name || !serial) return std::unexpected(openssl_failure("certificate allocation"));

    // A positive random serial of up to 16 bytes, as RFC 5280 allows.
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
        return std::unexpected(openssl_failure("certificate serial"));
    }
    // V_ASN1_UTF8STRING (not an MBSTRING_* flag) stores the bytes as a UTF8String as they are.
    static constexpr unsigned char common_name[] = "Mirevo";
    // The length leaves out the terminating zero: sizeof is 7, so 6 bytes are stored. Using one
    // name as both subject and issuer is what makes the certificate self-issued.
    if (X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING, common_name,
                                   sizeof common_name - 1, -1, 0) != 1 ||
        X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1) {
        return std::unexpected(openssl_failure("certificate name"));
    }
    // Written as UTCTime, which RFC 5280 asks for up to 2049.
    if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20250101000000Z") != 1 ||
        ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "20450101000000Z") != 1) {
        return std::unexpected(openssl_failure("certificate validity"));
    }
    // Signing comes last because the signature covers the serial, name, validity and public key
    // set above. X509_sign returns the signature's size, not 1, hence the test against 0.
    if (X509_set_pubkey(cert.get(), key) != 1 || X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
        return std::unexpected(openssl_failure("certificate signing"));
    }
    // With a null pointer passed in, i2d_X509 allocates the buffer itself and leaves it to be
    // freed here.
    unsigned char* data = nullptr;
    const int length = i2d_X509(cert.get(), &data);
    if (length <= 0) return std::unexpected(openssl_failure("certificate encoding"));
    std::vector<std::uint8_t> der(data, data + length);
    OPENSSL_free(data);
    return der;
}

}  // namespace

// The result contains the private key unprotected; load_or_create_identity seals it before it
// reaches the disk.
std::string serialize_identity(const Identity& identity) {
    std::string out = "{\"host_id\":";
    record_json::append_string(out, identity.host_id);
    out += ",\"cert_der\":";
    append_bytes(out, identity.cert_der);
    out += ",\"key_der\":";
    append_bytes(out, identity.key_der);
    out += '}';
    return out;
}

// Checks the JSON and its field types but does not decode the DER bytes, so a damaged certificate
// or key passes here and is rejected by make_tls_server_config.
std::expected<Identity, std::string> deserialize_identity(std::string_view json) {
    const auto root = record_json::parse(json);
    if (!root) return std::unexpected(root.error());
    const auto fields = record_json::record_fields(*root, identity_fields, "struct Identity");
    if (!fields) return std::unexpected(fields.error());
    Identity identity;
    auto host_id = record_json::read_string(*(*fields)[0], "host_id");
    if (!host_id) return std::unexpected(host_id.error());
    identity.host_id = std::move(*host_id);
    auto cert = record_json::read_bytes(*(*fields)[1], "cert_der");
    if (!cert) return std::unexpected(cert.error());
    identity.cert_der = std::move(*cert);
    auto key = record_json::read_bytes(*(*fields)[2], "key_der");
    if (!key) return std::unexpected(key.error());
    identity.key_der = std::move(*key);
    return identity;
}

// The key comes first because the certificate carries its public half and is signed with it.
// Nothing is stored here: each call yields a new, unrelated identity.
std::expected<Identity, std::string> generate_identity() {
    // P-256 from the default provider, which draws on the system random source.
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return std::unexpected(openssl_failure("key generation"));
    auto cert = self_signed_certificate(key.get());
    if (!cert) return std::unexpected(cert.error());
    auto key_der = pkcs8_der(key.get());
    if (!key_der) return std::unexpected(key_der.error());
    return Identity{random_hex(8), std::move(*cert), std::move(*key_der)};
}

std::expected<Identity, std::string> load_or_create_identity(const PhoneStore& store) {
    if (!store.sealer) return std::unexpected(std::string("no sealer"));
    const std::filesystem::path path = store.folder / identity_file_name;
    // Only a missing file leads to a new identity: replacing an identity that is merely
    // unreadable right now would make every paired phone refuse this host.
    auto content = read_sealed_file(path);
    // Two levels: an error means the read failed and is passed on, while a success holding no
    // content leads to generation below.
    if (!content) return std::unexpected(content.error());
    if (*content) {
        auto opened = store.sealer->open(**content);
        if (!opened) return std::unexpected("cannot open " + path.string() + ": " + opened.error());
        auto identity = deserialize_identity(*opened);
        if (!identity) return std::unexpected("cannot read " + path.string() + ": " + identity.error());
        return identity;
    }

    auto identity = generate_identity();
    if (!identity) return std::unexpected(identity.error());
    auto sealed = store.sealer->seal(serialize_identity(*identity));
    if (!sealed) return std::unexpected("cannot seal " + path.string() + ": " + sealed.error());
    // The identity is returned only once it is written. Otherwise phones could pair with a
    // certificate that the next start would not find and would replace with another.
    if (auto written = replace_sealed_file(path, *sealed); !written) return std::unexpected(written.error());
    return identity;
}

// Hashes the certificate's DER bytes alone, so the fingerprint stays the same for as long as the
// stored certificate is kept.
Sha256Digest certificate_fingerprint(const Identity& identity) { return sha256_digest(identity.cert_der); }

}  // namespace mirevo
