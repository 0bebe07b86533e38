#include "core/server/tls_config.hpp"

#include <memory>

#include <asio/ssl/context.hpp>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace mirevo {
namespace {

struct CtxFree {
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
struct X509Free {
    void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct DecoderFree {
    void operator()(OSSL_DECODER_CTX* ctx) const noexcept { OSSL_DECODER_CTX_free(ctx); }
};

std::string library_error(const char* fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Only a PKCS#8 PrivateKeyInfo in DER is accepted, as the identity file stores it.
std::unique_ptr<EVP_PKEY, PkeyFree> decode_pkcs8(std::span<const std::uint8_t> der) {
    EVP_PKEY* key = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> decoder(OSSL_DECODER_CTX_new_for_pkey(
        &key, "DER", "PrivateKeyInfo", nullptr, OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
    if (!decoder) return nullptr;
    const unsigned char* data = der.data();
    std::size_t left = der.size();
    if (OSSL_DECODER_from_data(decoder.get(), &data, &left) != 1 || left != 0) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

// The key-exchange groups that the loaded providers offer to TLS: the list that libssl
// itself picks its default groups from.
int count_tls_groups() {
    int count = 0;
    OSSL_PROVIDER_do_all(
        nullptr,
        [](OSSL_PROVIDER* provider, void* arg) -> int {
            OSSL_PROVIDER_get_capabilities(
                provider, "TLS-GROUP",
                [](const OSSL_PARAM*, void* counter) -> int {
                    ++*static_cast<int*>(counter);
                    return 1;
                },
                arg);
            return 1;
        },
        &count);
    return count;
}

}  // namespace

std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_tls_server_config(
    std::span<const std::uint8_t> cert_der, std::span<const std::uint8_t> key_der) {
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return std::unexpected(library_error("cannot create TLS context"));

    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
        return std::unexpected(library_error("cannot set TLS versions"));
    }

    const unsigned char* cert_data = cert_der.data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &cert_data, static_cast<long>(cert_der.size())));
    if (!cert || cert_data != cert_der.data() + cert_der.size()) {
        ERR_clear_error();
        return std::unexpected("bad certificate");
    }
    auto key = decode_pkcs8(key_der);
    if (!key) {
        ERR_clear_error();
        return std::unexpected("bad private key");
    }
    // The chain is this one certificate: no extra chain certificates are ever added.
    if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1) {
        ERR_clear_error();
        return std::unexpected("bad certificate");
    }
    if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
        ERR_clear_error();
        return std::unexpected("key does not match certificate");
    }
    // SSL_VERIFY_NONE is the server default: no client certificate is requested. No ALPN
    // selection callback is installed, so no application protocol is ever agreed.

    // A provider configuration can leave nothing to negotiate with; find out now rather
    // than at the first phone.
    std::unique_ptr<SSL, SslFree> probe(SSL_new(ctx.get()));
    if (!probe) return std::unexpected(library_error("cannot create TLS context"));
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(probe.get());
    if (ciphers == nullptr || sk_SSL_CIPHER_num(ciphers) <= 0) {
        return std::unexpected("no usable cipher suites configured");
    }
    probe.reset();
    if (count_tls_groups() == 0) return std::unexpected("no kx groups configured");

    try {
        // The context takes ownership of the handle.
        auto context = std::make_shared<asio::ssl::context>(ctx.get());
        ctx.release();
        return context;
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

}  // namespace mirevo
