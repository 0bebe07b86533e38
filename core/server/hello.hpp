#pragma once
// The phone's hello (frame kind 1) and the host's fixed handshake messages, as plain
// functions of their payloads: what the connection task reads and writes, without the
// stream.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace mirevo {

// The one protocol version this host speaks.
inline constexpr std::uint64_t link_protocol_version = 3;

// The longest hello payload read. A real hello is well under 1 KB, and its longest fields
// escaped in full stay far below this; a frame announcing more is refused with "protocol"
// before its payload is read.
inline constexpr std::size_t hello_payload_limit = 8 * 1024;

// What the hello tells beyond the phone's identity; handed from the handshake to the
// session.
struct HelloDetails {
    std::string os;   // identifier alphabet, at most 16 characters (empty when it was not)
    std::string app;  // at most 32
    std::string aid;  // at most 64
    bool preset_mirror = false;  // "preset_mirror" was exactly "preset_mirror_v1"
    bool motion = false;         // "motion" was the JSON value true
    bool operator==(const HelloDetails&) const = default;
};

struct PhoneHello {
    std::string id;     // 32 lower-case hex digits
    std::string name;   // "Phone" when the phone sent none
    std::string model;  // may be empty
    HelloDetails details;
    bool auto_idle = false;  // "auto_idle" was the JSON value true
    bool operator==(const PhoneHello&) const = default;
};

// Reads a hello payload. Refusals, in the order they are tested:
//   "protocol"            not one strict JSON value;
//   "version_phone_older" not an object, an empty object, no "v", a "v" that is not a
//                         non-negative integer (3.0 and "3" are not), or v below 3;
//   "version_phone_newer" v above 3;
//   "protocol"            "id", cleaned and cut to 32 characters, is not exactly 32
//                         lower-case hex digits.
[[nodiscard]] std::expected<PhoneHello, std::string> read_hello(std::span<const std::uint8_t> payload);

// Kind 2: {"auto_idle":true (only when asked for),"host":…,"nonce":…,"v":3}.
[[nodiscard]] std::string host_hello_payload(std::string_view nonce, std::string_view host_id, bool auto_idle);

// Kind 6 for a handshake refusal: {"error":"version","max":3,"min":3} for a reason that
// begins with "version", {"error":"pairing_closed"} for "pairing_limit", else
// {"error":reason}.
[[nodiscard]] std::string handshake_refusal_payload(std::string_view reason);

// Kind 6 {"error":reason}: the session's attach refusals and "revoked".
[[nodiscard]] std::string error_payload(std::string_view reason);

}  // namespace mirevo
