#pragma once
// The content of the pairing QR code: what a phone needs to reach this computer and prove
// that it saw the code. The phone reads this format, so it is fixed byte for byte.
//
// The payload is the compact binary record whenever its parts fit it, else a JSON object;
// the pairing text is the pairing link with the payload in base64url as its fragment.
// Pure functions: any thread, no state.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevo {

// The fields in their order, which is also the key order of the JSON form.
struct QrPayload {
    std::uint8_t v = 3;           // protocol version
    std::string k;                // host kind: "windows" in this program
    std::string id;               // host id: 16 hexadecimal digits
    std::string n;                // PC name as phones see it
    std::string fp;               // SHA-256 of the host certificate, base64url without padding
    std::string s;                // the pairing window's 16-byte secret, base64url without padding
    std::vector<std::string> a;   // "a.b.c.d:port", as the view lists the addresses
    std::uint64_t e = 0;          // Unix seconds at which the window ends
};

// Compact record: marker 1, v, kind code, id (8 bytes), fp (32), s (16), e (4 bytes,
// 0xFFFFFFFF beyond 32 bits), the count of address entries (at most 3, only strings that
// read as an IPv4 socket address), 6 bytes per entry, then at most 32 bytes of the name cut
// back to a whole UTF-8 character. Big-endian. None when k is not "vela", "windows" or
// "mac", id is not 8 bytes of hex, or fp and s do not decode to 32 and 16 bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> compact_payload(const QrPayload& payload);

// One compact JSON object with the keys v, k, id, n, fp, s, a, e in that order, every
// address and the whole name. Bytes of the name that are not UTF-8 are written as U+FFFD.
[[nodiscard]] std::string json_payload(const QrPayload& payload);

// The compact record when it can be written, else the UTF-8 bytes of the JSON form.
[[nodiscard]] std::vector<std::uint8_t> payload_bytes(const QrPayload& payload);

// "https://<link host>/link#", the host being the build setting MIREVO_LINK_HOST.
[[nodiscard]] std::string_view pairing_link_prefix();

// The link prefix followed by payload_bytes in base64url without padding.
[[nodiscard]] std::string pairing_text(const QrPayload& payload);

// `e`: the Unix time now plus the whole seconds left until the window's deadline (both
// rounded down, so it may lie up to a second early). A deadline already past adds nothing.
[[nodiscard]] std::uint64_t qr_expiry(std::uint64_t unix_now, std::chrono::steady_clock::duration left);

}  // namespace mirevo
