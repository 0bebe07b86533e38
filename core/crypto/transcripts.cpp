/*
 * Builds the byte strings that a handshake authenticates and derives the MAC, the proof and the
 * six-digit code from them. Each transcript function fixes its label and field order and leaves
 * the layout to join; auth_mac and qr_proof then key an HMAC over the result, while sas_code takes
 * a plain SHA-256. Nothing is kept between calls.
 */
#include "core/crypto/transcripts.hpp"

#include <cstdio>
#include <initializer_list>

#include "core/crypto/digest.hpp"
#include "core/crypto/labels.hpp"

namespace mirevo {
namespace {

// The separator depends on what is already in out, which works because the label in front is never
// empty. An empty later part keeps its place: "L", "" and "x" give "L||x".
std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const std::string_view part : parts) {
        if (!out.empty()) out.push_back('|');
        out.append(part);
    }
    return out;
}

}  // namespace

std::string auth_transcript(std::string_view nonce, std::string_view fingerprint_hex, std::string_view phone_id) {
    return join({auth_label, nonce, fingerprint_hex, phone_id});
}

std::string qr_proof_transcript(std::string_view nonce, std::string_view fingerprint_hex,
                                std::string_view phone_id) {
    return join({qr_proof_label, nonce, fingerprint_hex, phone_id});
}

std::string sas_transcript(std::string_view fingerprint_hex, std::string_view phone_id, std::string_view r,
                           std::string_view n) {
    return join({sas_label, fingerprint_hex, phone_id, r, n});
}

std::string auth_mac(std::string_view token, std::string_view nonce, std::string_view fingerprint_hex,
                     std::string_view phone_id) {
    return hmac_sha256_hex(token, auth_transcript(nonce, fingerprint_hex, phone_id));
}

bool check_auth_mac(std::optional<std::string_view> token, std::string_view mac, std::string_view nonce,
                    std::string_view fingerprint_hex, std::string_view phone_id) {
    // An unknown phone is refused before any MAC is computed.
    if (!token) return false;
    return constant_time_eq(auth_mac(*token, nonce, fingerprint_hex, phone_id), mac);
}

std::string qr_proof(std::span<const std::uint8_t> secret, std::string_view nonce,
                     std::string_view fingerprint_hex, std::string_view phone_id) {
    return hmac_sha256_hex(secret, qr_proof_transcript(nonce, fingerprint_hex, phone_id));
}

std::uint32_t sas_code(std::string_view fingerprint_hex, std::string_view phone_id, std::string_view r,
                       std::string_view n) {
    const Sha256Digest digest = sha256_digest(sas_transcript(fingerprint_hex, phone_id, r, n));
    // Bytes 00 0f 42 41 make 1000001, which the modulo turns into code 1, shown as "000 001".
    // Widening each byte before its shift keeps the arithmetic unsigned.
    const std::uint32_t first = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                                (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
    return first % 1'000'000;
}

std::string format_sas(std::uint32_t code) {
    // A code above 999999 never comes from sas_code; the modulo keeps the text six digits.
    const std::uint32_t value = code % 1'000'000;
    // Seven characters and the terminator: 42007 splits into 42 and 7, giving "042 007".
    char text[8];
    std::snprintf(text, sizeof text, "%03u %03u", static_cast<unsigned>(value / 1000),
                  static_cast<unsigned>(value % 1000));
    return text;
}

}  // namespace mirevo
