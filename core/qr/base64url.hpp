#pragma once
// Base64url without padding (the URL-safe alphabet: letters, digits, "-" and "_"), as the
// pairing link carries its payload and the payload carries the fingerprint and secret.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirevo {

// Never ends in "="; a trailing group of one byte gives two characters, of two bytes three.
[[nodiscard]] std::string base64url_encode(std::span<const std::uint8_t> bytes);

// The bytes of an unpadded base64url text, or none when the text holds any other character
// (including "=" and the "+" and "/" of plain base64), has a length of 4k + 1, or sets bits
// of its last character that no byte uses (so every byte string has exactly one text).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace mirevo
