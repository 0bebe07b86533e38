#pragma once
// Digests, MACs, random tokens and lower-case hex. Byte inputs are taken either as
// std::string_view (texts whose bytes are hashed as they are) or as a byte span.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mirevo {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Lower-case hex, two digits per byte.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);
// True when `text` is exactly `digits` characters of "0123456789abcdef".
[[nodiscard]] bool is_lower_hex(std::string_view text, std::size_t digits);

// Bytes from the system random source. A failing source is a broken invariant
// (std::runtime_error).
void random_bytes(std::span<std::uint8_t> out);
// `byte_count` random bytes as 2 * byte_count lower-case hex digits.
[[nodiscard]] std::string random_hex(std::size_t byte_count);
// A fresh token: 32 random bytes as 64 lower-case hex digits.
[[nodiscard]] std::string random_hex_token();

[[nodiscard]] Sha256Digest sha256_digest(std::string_view bytes);
[[nodiscard]] Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes);
// SHA-256 as 64 lower-case hex digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);

// HMAC-SHA-256 (64-byte block; longer keys are hashed first) as 64 lower-case hex digits.
[[nodiscard]] std::string hmac_sha256_hex(std::string_view key, std::string_view message);
[[nodiscard]] std::string hmac_sha256_hex(std::span<const std::uint8_t> key, std::string_view message);

// False at once when the lengths differ; otherwise looks at every byte pair before
// deciding, so the time taken does not tell where two equal-length values differ.
[[nodiscard]] bool constant_time_eq(std::string_view a, std::string_view b);

}  // namespace mirevo
