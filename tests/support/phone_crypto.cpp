/*
 * Computes the phone's keyed proofs, its code commitment and code number, and its encrypted motion
 * datagrams. Both proofs and the code hash a transcript that join() builds from a context label
 * and the handshake values, so the order of the parts decides the result. Datagram sealing stands
 * apart from these and builds header, nonce and ciphertext in a single call. Nothing is kept
 * between calls, so the caller has to supply a new counter for each datagram under one key.
 */
#include "tests/support/phone_crypto.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace mirevo::test {
namespace {

// The bar goes in whenever out already holds text, so an empty later part still keeps its place:
// "A", "", "B" gives "A||B". An empty first part would lose its bar, but the callers here put a
// non-empty label first.
std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto part : parts) {
        if (!out.empty()) out.push_back('|');
        out.append(part);
    }
    return out;
}

}  // namespace

// One character that is not a hex digit, even a space, refuses the whole text, while an empty text
// gives an empty vector and not none. "4f" becomes 4 << 4 | 15, which is 79.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = value(hex[i]);
        int low = value(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

std::string certificate_fingerprint(std::span<const std::uint8_t> der) { return sha256_hex(der); }

std::string phone_auth_mac(std::string_view token, std::string_view nonce, std::string_view fingerprint,
                           std::string_view phone_id) {
    return hmac_sha256_hex(token, join({kPhoneAuthLabel, nonce, fingerprint, phone_id}));
}

std::string phone_qr_proof(std::span<const std::uint8_t> secret, std::string_view nonce,
                           std::string_view fingerprint, std::string_view phone_id) {
    return hmac_sha256_hex(secret, join({kPhoneQrProofLabel, nonce, fingerprint, phone_id}));
}

std::string code_commitment(std::string_view reveal) { return sha256_hex(reveal); }

std::uint32_t code_number(std::string_view fingerprint, std::string_view phone_id, std::string_view reveal,
                          std::string_view host_value) {
    auto digest = sha256_digest(join({kPhoneCodeLabel, fingerprint, phone_id, reveal, host_value}));
    // The first four digest bytes are read as a big-endian number: 00 0f 42 41 is 1000001, which
    // leaves 1.
    std::uint32_t head = std::uint32_t{digest[0]} << 24 | std::uint32_t{digest[1]} << 16 |
                         std::uint32_t{digest[2]} << 8 | std::uint32_t{digest[3]};
    return head % 1000000;
}

std::string code_text(std::uint32_t number) {
    std::string digits = std::to_string(number % 1000000);
    // The remainder has one to six digits, so this subtraction cannot wrap below zero.
    digits.insert(0, 6 - digits.size(), '0');
    return digits.substr(0, 3) + " " + digits.substr(3);
}

std::vector<std::uint8_t> seal_motion_datagram(std::span<const std::uint8_t, 32> key,
                                               std::span<const std::uint8_t, 8> sid, std::uint64_t counter,
                                               std::span<const MotionReport> newest_first) {
    std::vector<std::uint8_t> plain;
    plain.reserve(1 + 5 * newest_first.size());
    plain.push_back(static_cast<std::uint8_t>(newest_first.size()));
    for (const auto& sample : newest_first) plain.insert(plain.end(), sample.begin(), sample.end());

    std::vector<std::uint8_t> out;
    out.reserve(20 + plain.size() + 16);
    out.insert(out.end(), {'M', 'V', 'M', '1'});
    out.insert(out.end(), sid.begin(), sid.end());
    // Top byte first, so a counter of 258 ends in 01 02. This completes the 20-byte header: 4 of
    // magic, 8 of sid, 8 of counter.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(counter >> shift));

    // Four zero bytes, then the counter copied from header bytes 12 to 19. Using a counter twice
    // with one key would repeat the nonce, which ChaCha20-Poly1305 forbids.
    std::array<std::uint8_t, 12> nonce{};
    std::copy(out.begin() + 12, out.begin() + 20, nonce.begin() + 4);

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    std::vector<std::uint8_t> sealed(plain.size());
    std::array<std::uint8_t, 16> tag{};
    int length = 0;
    // The nonce length is set before the key and nonce are loaded. The update without an output
    // buffer takes the header as associated data: it is sent in the clear, but the tag covers it.
    // The first failing step, or a null context, skips the rest.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &length, out.data(), 20) == 1 &&
              EVP_EncryptUpdate(ctx.get(), sealed.data(), &length, plain.data(),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), sealed.data() + length, &length) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) == 1;
    if (!ok) throw std::runtime_error("chacha20-poly1305 sealing failed");
    // One sample gives 20 header bytes, 6 sealed bytes (the count and 5 of sample) and 16 of tag,
    // 42 in all.
    out.insert(out.end(), sealed.begin(), sealed.end());
    out.insert(out.end(), tag.begin(), tag.end());
    return out;
}

}  // namespace mirevo::test
