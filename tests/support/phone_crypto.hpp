#pragma once
// The phone app's side of the link crypto: the proofs it sends in the handshake, the
// six-digit code it shows, and the sealing of its motion datagrams. The digests come from
// core/crypto, but the transcripts, labels and code are the phone's own, built apart from
// the host's on purpose: a host that builds a transcript differently from the phone fails
// the end-to-end tests instead of agreeing with itself.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/digest.hpp"

namespace mirevo::test {

// The phone app's copies of the three context labels; they must equal the host's.
inline constexpr std::string_view kPhoneAuthLabel = "MVAUTHv3";
inline constexpr std::string_view kPhoneQrProofLabel = "MVQRPROOFv3";
inline constexpr std::string_view kPhoneCodeLabel = "MVSASv3";

// A mouse report without its kind byte: buttons, dx, dy, wheel, horizontal wheel.
using MotionReport = std::array<std::uint8_t, 5>;

// None unless the text is an even number of hex digits (either case).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);

// The pin a phone keeps for a host: SHA-256 of the certificate's DER, lower-case hex.
[[nodiscard]] std::string certificate_fingerprint(std::span<const std::uint8_t> der);

// The kind 3 "mac": keyed with the token's 64 characters of text, not the bytes they spell.
[[nodiscard]] std::string phone_auth_mac(std::string_view token, std::string_view nonce,
                                         std::string_view fingerprint, std::string_view phone_id);
// The kind 7 "proof": keyed with the 16 raw bytes of the pairing window's secret.
[[nodiscard]] std::string phone_qr_proof(std::span<const std::uint8_t> secret, std::string_view nonce,
                                         std::string_view fingerprint, std::string_view phone_id);
// The kind 8 "c" for a reveal r: SHA-256 over r's 64 characters of text.
[[nodiscard]] std::string code_commitment(std::string_view reveal);
// The number behind the code both screens show, below 1000000.
[[nodiscard]] std::uint32_t code_number(std::string_view fingerprint, std::string_view phone_id,
                                        std::string_view reveal, std::string_view host_value);
// Six digits with a space after the third: 12345 is "012 345".
[[nodiscard]] std::string code_text(std::uint32_t number);

// One "MVM1" datagram: magic, sid, counter (big-endian), then the ChaCha20-Poly1305
// sealed count and samples with the tag. `newest_first` holds 1 to 8 samples, the first
// of them numbered `counter`. More than 8 (or none) still builds, for refusal tests;
// the count byte then says how many were given, modulo 256.
[[nodiscard]] std::vector<std::uint8_t> seal_motion_datagram(std::span<const std::uint8_t, 32> key,
                                                             std::span<const std::uint8_t, 8> sid,
                                                             std::uint64_t counter,
                                                             std::span<const MotionReport> newest_first);

}  // namespace mirevo::test
