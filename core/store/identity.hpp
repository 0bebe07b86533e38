#pragma once
// The host identity: host id, self-signed TLS certificate and its private key, kept
// sealed in "identity.bin".
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/digest.hpp"

namespace mirevo {

struct PhoneStore;

struct Identity {
    std::string host_id;                // 16 lower-case hex digits
    std::vector<std::uint8_t> cert_der;  // DER of the self-signed certificate
    std::vector<std::uint8_t> key_der;   // PKCS#8 DER of its ECDSA P-256 private key

    bool operator==(const Identity&) const = default;
};

inline constexpr std::string_view identity_file_name{"identity.bin"};

// Compact JSON {"host_id":"…","cert_der":[…],"key_der":[…]}.
[[nodiscard]] std::string serialize_identity(const Identity& identity);
// The strict reader of the phones file's rules; byte elements must be 0 to 255.
[[nodiscard]] std::expected<Identity, std::string> deserialize_identity(std::string_view json);

// A new identity: a fresh P-256 key, a certificate for the common name "Mirevo" valid
// from 2025-01-01 to 2045-01-01 UTC signed by it, and 8 random bytes of host id.
[[nodiscard]] std::expected<Identity, std::string> generate_identity();

// Reads "identity.bin" from the store's folder, or, only when that file does not
// exist, creates a new identity and writes it. Any other failure (the path is not a
// readable regular file, the blob does not open, the JSON is wrong) is returned and the
// file is left alone, so a paired host never silently gets a new identity.
[[nodiscard]] std::expected<Identity, std::string> load_or_create_identity(const PhoneStore& store);

// SHA-256 of the certificate DER: what phones pin.
[[nodiscard]] Sha256Digest certificate_fingerprint(const Identity& identity);

}  // namespace mirevo
