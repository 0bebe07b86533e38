/*
 * Turns bytes into unpadded base64url text and back. Both directions use one alphabet, the decoder
 * through a reverse table built at compile time. The decoder is strict: padding, white space and
 * other foreign characters give nullopt.
 */
#include "core/qr/base64url.hpp"

#include <array>

namespace mirevo {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Character value 0 to 63, or -1 for a character outside the alphabet.
constexpr std::array<std::int8_t, 256> make_values() {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return values;
}
constexpr auto values = make_values();

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    std::string text;
    // Rounds 4n/3 up: 1 byte needs 2 characters, 2 need 3, 3 need 4.
    text.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += alphabet[(group >> 6) & 63];
        text += alphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // The unused low bits stay zero: the byte 0xFF gives "_w".
    if (rest == 1) {
        const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += alphabet[(group >> 6) & 63];
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
    // One character left over carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        // A plain char may be signed, so without the cast a byte from 0x80 up could become a
        // negative index.
        const int value = values[static_cast<unsigned char>(c)];
        if (value < 0) return std::nullopt;
        // Old bits fall off the top harmlessly, as at most the lowest 12 are still needed.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
        }
    }
    // What is left (2 or 4 bits after a short group) belongs to no byte and must be zero.
    if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    // Empty text gives an empty vector, not nullopt. "_w" gives 0xFF, but "_x" was refused above
    // for its leftover bits 0001.
    return bytes;
}

}  // namespace mirevo
