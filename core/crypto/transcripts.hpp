#pragma once
// The three handshake transcripts and what the host computes over them. Their byte
// layout is shared with the phone app: the parts joined by "|", label first, no
// terminator. Hex texts are compared byte for byte, so upper-case hex never matches.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirevo {

// auth_label|nonce|fingerprint_hex|phone_id
[[nodiscard]] std::string auth_transcript(std::string_view nonce, std::string_view fingerprint_hex,
                                          std::string_view phone_id);
// qr_proof_label|nonce|fingerprint_hex|phone_id
[[nodiscard]] std::string qr_proof_transcript(std::string_view nonce, std::string_view fingerprint_hex,
                                              std::string_view phone_id);
// sas_label|fingerprint_hex|phone_id|r|n
[[nodiscard]] std::string sas_transcript(std::string_view fingerprint_hex, std::string_view phone_id,
                                         std::string_view r, std::string_view n);

// The MAC a returning phone must send: HMAC keyed with the token's 64 hex characters
// themselves (not the bytes they spell), in lower-case hex.
[[nodiscard]] std::string auth_mac(std::string_view token, std::string_view nonce,
                                   std::string_view fingerprint_hex, std::string_view phone_id);

// `token` is the stored token of the phone's registry record, or none when the phone
// is not in the registry (always false then). Compared in constant time.
[[nodiscard]] bool check_auth_mac(std::optional<std::string_view> token, std::string_view mac,
                                  std::string_view nonce, std::string_view fingerprint_hex,
                                  std::string_view phone_id);

// The expected "proof" of a QR pairing: HMAC keyed with the pairing window's raw
// 16-byte secret, in lower-case hex.
[[nodiscard]] std::string qr_proof(std::span<const std::uint8_t> secret, std::string_view nonce,
                                   std::string_view fingerprint_hex, std::string_view phone_id);

// The code both screens show: the first 4 bytes of SHA-256 over the transcript,
// big-endian, modulo 1000000.
[[nodiscard]] std::uint32_t sas_code(std::string_view fingerprint_hex, std::string_view phone_id,
                                     std::string_view r, std::string_view n);

// Six digits with leading zeros and a space after the third: 12345 -> "012 345".
[[nodiscard]] std::string format_sas(std::uint32_t code);

}  // namespace mirevo
