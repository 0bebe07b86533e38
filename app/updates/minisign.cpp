/*
 * Reads minisign keys and signatures and checks them against a file or bytes in memory. The outer
 * base64 is decoded into the file's text, the text is split into lines, and fixed offsets of the
 * decoded lines fill a PublicKey or Signature. Those two then go to verify_file or verify_bytes,
 * which differ only in how they obtain the BLAKE2b-512 digest. Both refuse the wrong form or key
 * id first, then check the signature over the digest and last the one over the comment. Every
 * failure comes back as a short text, and no state is kept between calls.
 */
#include "app/updates/minisign.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <optional>
#include <vector>

#include "platform/text_lines.hpp"

namespace mirevo::updates {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Gives -1 for every character outside the alphabet, "=" included, so base64_decode has to
// recognise padding before it asks here.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Copies exactly N bytes without looking at the size of `bytes`; the parsers therefore check the
// decoded length before they call it.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    std::memcpy(out.data(), bytes.data(), N);
}

// Ed25519 does its own hashing, so no digest is named at the set-up and the whole message goes in
// with one call. OpenSSL answers 1 only for a valid signature; 0 and negative answers both count
// as failure, as does a key or context that cannot be made.
bool ed25519_verifies(const PublicKey& key, std::span<const std::uint8_t> signature,
                      std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // An empty message still needs a valid pointer.
    static constexpr std::uint8_t nothing = 0;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.empty() ? &nothing : message.data(),
                            message.size()) == 1;
}

// Rebuilds the signed text as the 64 raw signature bytes followed directly by the comment without
// its prefix. This ties the comment to one signature: a comment copied from another signature file
// fails.
std::expected<void, std::string> verify_comment(const PublicKey& key, const Signature& signature) {
    std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!ed25519_verifies(key, signature.global_signature, signed_comment)) {
        return std::unexpected("the trusted comment's signature does not verify");
    }
    return {};
}

std::expected<void, std::string> check_key_id(const PublicKey& key, const Signature& signature) {
    if (signature.key_id != key.id) return std::unexpected("the signature is from another key");
    return {};
}

// BLAKE2b-512 of the open file's whole content, read through pread.
std::expected<std::array<std::uint8_t, 64>, std::string> file_digest(int fd) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) {
        return std::unexpected("the digest cannot be set up");
    }
    std::vector<std::uint8_t> buffer(256 * 1024);
    // A short read is not the end: `at` grows by what arrived, and only a read of 0 bytes finishes
    // the loop. An interrupted read is tried again at the same place.
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("the file cannot be read");
        }
        if (got == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
            return std::unexpected("the digest failed");
        }
        at += got;
    }
    std::array<std::uint8_t, 64> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
        return std::unexpected("the digest failed");
    }
    return digest;
}

// The algorithm label is not signed: see the header.
std::expected<void, std::string> check_form(const Signature& signature) {
    if (signature.form != Signature::Form::prehashed) return std::unexpected("legacy signatures are refused");
    return {};
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected("not base64");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // Padding counts only as the third or fourth character of the last group; anywhere
            // else "=" reaches base64_value and is refused.
            if (c == '=' && last && j >= 2) {
                values[j] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) return std::unexpected("not base64");  // a character after "="
            values[j] = base64_value(c);
            if (values[j] < 0) return std::unexpected("not base64");
        }
        // "TQ==" gives the values 19 and 16, so the group is 0x4D0000 and one byte comes out, "M".
        // "TR==" gives 0x4D1000 and is refused below; otherwise both texts would decode to the
        // same byte.
        const std::uint32_t group = (std::uint32_t(values[0]) << 18) | (std::uint32_t(values[1]) << 12) |
                                    (std::uint32_t(values[2]) << 6) | std::uint32_t(values[3]);
        // The bits that padding leaves unused must be zero.
        if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) {
            return std::unexpected("not base64");
        }
        out += static_cast<char>((group >> 16) & 0xff);
        if (padding < 2) out += static_cast<char>((group >> 8) & 0xff);
        if (padding < 1) out += static_cast<char>(group & 0xff);
    }
    return out;
}

std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text) {
    const auto lines = platform::split_lines(text);
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) return std::unexpected("not a minisign public key");
    const auto bytes = base64_decode(lines[1]);
    // The 42 bytes are 2 of label, 8 of key id and 32 of key, which explains the offsets 2 and 10
    // below.
    if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed") return std::unexpected("not a minisign public key");
    PublicKey key;
    copy_into(key.id, std::string_view(*bytes).substr(2, 8));
    copy_into(key.key, std::string_view(*bytes).substr(10, 32));
    return key;
}

std::expected<Signature, std::string> parse_signature_file(std::string_view text) {
    const auto lines = platform::split_lines(text);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)) {
        return std::unexpected("not a minisign signature");
    }
    const auto bytes = base64_decode(lines[1]);
    const auto global = base64_decode(lines[3]);
    // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. The global signature is 64
    // bare bytes, without label or id.
    if (!bytes || bytes->size() != 74 || !global || global->size() != 64) {
        return std::unexpected("not a minisign signature");
    }
    Signature signature;
    const std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
    if (algorithm == "ED") {
        signature.form = Signature::Form::prehashed;
    } else if (algorithm == "Ed") {
        signature.form = Signature::Form::legacy;
    } else {
        return std::unexpected("unknown signature algorithm");
    }
    copy_into(signature.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(signature.signature, std::string_view(*bytes).substr(10, 64));
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    copy_into(signature.global_signature, *global);
    return signature;
}

// There are two layers of base64: the outer one gives the file's text, whose second line is base64
// again. A fault in either layer gives the same reason.
std::expected<PublicKey, std::string> read_public_key(std::string_view base64_file) {
    const auto file = base64_decode(base64_file);
    if (!file) return std::unexpected("not a minisign public key");
    return parse_public_key_file(*file);
}

std::expected<Signature, std::string> read_signature(std::string_view base64_file) {
    const auto file = base64_decode(base64_file);
    if (!file) return std::unexpected("not a minisign signature");
    return parse_signature_file(*file);
}

// Form and key id are compared before anything is hashed, so a mismatch is named as such and not
// as a failed signature. The comment comes last because its signature covers the file's signature,
// which has to hold first.
std::expected<void, std::string> verify_bytes(const PublicKey& key, const Signature& signature,
                                              std::span<const std::uint8_t> content) {
    if (auto form = check_form(signature); !form) return form;
    if (auto same = check_key_id(key, signature); !same) return same;
    std::array<std::uint8_t, 64> digest{};
    unsigned int length = 0;
    if (EVP_Digest(content.data(), content.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1) {
        return std::unexpected("the digest failed");
    }
    if (!ed25519_verifies(key, signature.signature, digest)) return std::unexpected("the signature does not verify");
    return verify_comment(key, signature);
}

// Keeps the order of verify_bytes. A file that cannot be read to its end is reported with that
// reason, and no signature is checked over a partial digest.
std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature, int fd) {
    if (auto form = check_form(signature); !form) return form;
    if (auto same = check_key_id(key, signature); !same) return same;
    const auto digest = file_digest(fd);
    if (!digest) return std::unexpected(digest.error());
    if (!ed25519_verifies(key, signature.signature, *digest)) return std::unexpected("the signature does not verify");
    return verify_comment(key, signature);
}

}  // namespace mirevo::updates
