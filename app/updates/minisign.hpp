#pragma once
// Minisign signatures of update files, checked with Ed25519 and BLAKE2b-512.
//
// A public-key file is an "untrusted comment: " line and the base64 of "Ed", the 8-byte key
// id and the 32-byte Ed25519 key. A signature file is an "untrusted comment: " line, the
// base64 of the algorithm ("ED": the signature covers the BLAKE2b-512 digest of the file;
// "Ed", the legacy form: the file itself), the key id and the 64-byte signature, then a
// "trusted comment: " line and the base64 of the global signature, which covers the
// signature followed by the trusted comment's text. A file verifies only when the key ids
// match, the signature holds over the file's digest and the global signature holds over the
// comment: a comment changed after signing fails like a changed file.
//
// Only "ED" verifies. The algorithm bytes are not covered by any signature, so an "ED"
// signature relabelled "Ed" would verify a 64-byte file that holds the signed file's digest;
// a legacy signature is read (to name it in the refusal) and always refused.
//
// The program's key and a manifest's signature are each given as the standard base64 of the
// whole file (padded).
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace mirevo::updates {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    enum class Form : std::uint8_t { prehashed, legacy };
    Form form = Form::prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// Strict standard base64 with padding; none of white space, other characters or stray bits.
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

// The file's text (lines end with "\n" or "\r\n").
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text);
[[nodiscard]] std::expected<Signature, std::string> parse_signature_file(std::string_view text);
// The base64 of the file.
[[nodiscard]] std::expected<PublicKey, std::string> read_public_key(std::string_view base64_file);
[[nodiscard]] std::expected<Signature, std::string> read_signature(std::string_view base64_file);

// Checks `signature` over the whole content of the open file `fd`, read from its start with
// pread (the descriptor's offset is left alone), so the bytes checked are the bytes of that
// open file whatever happens to its name. A short lower-case reason on failure.
[[nodiscard]] std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature, int fd);
// The same over bytes in memory.
[[nodiscard]] std::expected<void, std::string> verify_bytes(const PublicKey& key, const Signature& signature,
                                                            std::span<const std::uint8_t> content);

}  // namespace mirevo::updates
