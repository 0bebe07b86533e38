#pragma once
// The TLS server configuration that every phone connection accepts with.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace asio::ssl {
class context;
}

namespace mirevo {

// TLS 1.2 and 1.3 with the library's default cipher suites and groups; the chain is
// exactly `cert_der`, signed by the PKCS#8 key `key_der`; no client certificate is asked
// for and no application protocol is offered; every other setting is the library's
// default. Errors: "bad certificate", "bad private key", "key does not match certificate",
// "no usable cipher suites configured", "no kx groups configured", or the library's
// text when it cannot make a context at all.
[[nodiscard]] std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_tls_server_config(
    std::span<const std::uint8_t> cert_der, std::span<const std::uint8_t> key_der);

}  // namespace mirevo
