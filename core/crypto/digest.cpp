/*
 * Hashes, authenticates and prints bytes as hex on top of OpenSSL. Text overloads view their
 * characters as bytes and join the same path as the span overloads: digest_of for SHA-256, to_hex
 * for printing. An OpenSSL failure leaves as std::runtime_error, so a caller never gets a partly
 * filled digest.
 */
#include "core/crypto/digest.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace mirevo {
namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";

// The span borrows the text's storage, so the text must outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Sha256Digest digest_of(std::span<const std::uint8_t> bytes) {
    Sha256Digest out{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int length = 0;
    // The chain stops at the first failure, so a null context never reaches the init call, and
    // every outcome still falls through to the free below.
    const bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, out.data(), &length) == 1 && length == out.size();
    // Released before the throw; OpenSSL accepts null here.
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("sha-256 unavailable");
    return out;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        // High nibble first: 0xaf gives 'a' (10), then 'f' (15).
        out.push_back(hex_digits[byte >> 4]);
        out.push_back(hex_digits[byte & 0x0f]);
    }
    return out;
}

bool is_lower_hex(std::string_view text, std::size_t digits) {
    if (text.size() != digits) return false;
    for (const char c : text) {
        if (hex_digits.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// The size test runs first, so the narrowing cast only sees values that fit an int.
void random_bytes(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int; every caller here asks for a few dozen bytes.
    if (out.size() > static_cast<std::size_t>(INT_MAX) ||
        RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        throw std::runtime_error("system random source failed");
    }
}

std::string random_hex(std::size_t byte_count) {
    std::string bytes(byte_count, '\0');
    random_bytes({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
    return to_hex(as_bytes(bytes));
}

std::string random_hex_token() { return random_hex(32); }

Sha256Digest sha256_digest(std::string_view bytes) { return digest_of(as_bytes(bytes)); }
Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes) { return digest_of(bytes); }
std::string sha256_hex(std::string_view bytes) { return to_hex(sha256_digest(bytes)); }
std::string sha256_hex(std::span<const std::uint8_t> bytes) { return to_hex(sha256_digest(bytes)); }

std::string hmac_sha256_hex(std::span<const std::uint8_t> key, std::string_view message) {
    // OpenSSL's HMAC hashes keys longer than the 64-byte block and pads shorter ones
    // with zeros, as RFC 2104 asks. An empty key still needs a valid pointer.
    static const std::uint8_t no_key = 0;
    Sha256Digest out{};
    std::size_t length = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    // out.size() is the room OpenSSL may fill and length what it wrote; a count other than 32 is
    // treated as a failure.
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &no_key : key.data(), key.size(),
                  data, message.size(), out.data(), out.size(), &length) == nullptr ||
        length != out.size()) {
        throw std::runtime_error("hmac-sha-256 unavailable");
    }
    return to_hex(out);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    return hmac_sha256_hex(as_bytes(key), message);
}

bool constant_time_eq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // volatile keeps the compiler from turning the loop into an early-exit compare.
    volatile unsigned char difference = 0;
    // XOR gives zero only for equal bytes and OR keeps every set bit: 'a' ^ 'c' is 0x02, so one
    // mismatch leaves difference non-zero to the end. Two empty texts compare equal.
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

}  // namespace mirevo
