/*
 * Turns a QrPayload into the text that the pairing QR code carries. pairing_text takes its bytes
 * from payload_bytes, encodes them as base64url and appends them to the link prefix. payload_bytes
 * tries compact_payload first; that checks and converts each fixed-size part before writing a
 * byte, so the result is a whole record or none, and none leads to json_payload. qr_expiry stands
 * apart and computes an end time from a clock reading and a remaining duration.
 */
#include "core/qr/pairing_payload.hpp"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/qr/base64url.hpp"

#ifndef MIREVO_LINK_HOST
#error "MIREVO_LINK_HOST names the web host of the pairing link (a build setting)"
#endif

namespace mirevo {
namespace {

constexpr std::size_t max_compact_addresses = 3;
constexpr std::size_t max_compact_name_bytes = 32;
// As the first byte, 1 tells the record from the JSON form, which starts with "{" (0x7B).
constexpr std::uint8_t compact_marker = 1;

std::optional<std::uint8_t> kind_code(std::string_view kind) {
    if (kind == "vela") return 0;
    if (kind == "windows") return 1;
    if (kind == "mac") return 2;
    return std::nullopt;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length check keeps index 2 * i + 1 within the 16 digits. Both letter cases give the same
// byte: "aF" becomes 0xAF.
std::optional<std::array<std::uint8_t, 8>> host_id_bytes(std::string_view id) {
    if (id.size() != 16) return std::nullopt;
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = hex_value(id[2 * i]);
        const int low = hex_value(id[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return bytes;
}

// Reads one or more decimal digits from the front of `text` as a number of at most `max`.
std::optional<std::uint32_t> take_number(std::string_view& text, std::uint32_t max) {
    std::size_t used = 0;
    std::uint32_t value = 0;
    while (used < text.size() && text[used] >= '0' && text[used] <= '9') {
        value = value * 10 + static_cast<std::uint32_t>(text[used] - '0');
        // Checked after each digit, so the next multiplication cannot overflow: with a max of
        // 65535, value stays below 655360.
        if (value > max) return std::nullopt;
        ++used;
    }
    // `text` shrinks only on success; a missing number, as in "1..2.3:80", fails here.
    if (used == 0) return std::nullopt;
    text.remove_prefix(used);
    return value;
}

// "a.b.c.d:port" with nothing after the port: the four octets and the port, big-endian.
std::optional<std::array<std::uint8_t, 6>> ipv4_socket_address(std::string_view text) {
    std::array<std::uint8_t, 6> entry{};
    for (int i = 0; i < 4; ++i) {
        const auto octet = take_number(text, 255);
        if (!octet) return std::nullopt;
        entry[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*octet);
        const char separator = i < 3 ? '.' : ':';
        if (text.empty() || text.front() != separator) return std::nullopt;
        text.remove_prefix(1);
    }
    const auto port = take_number(text, 65535);
    if (!port || !text.empty()) return std::nullopt;
    entry[4] = static_cast<std::uint8_t>(*port >> 8);
    entry[5] = static_cast<std::uint8_t>(*port & 0xFF);
    return entry;
}

// At most 32 bytes, never ending inside a UTF-8 character.
std::string_view compact_name(std::string_view name) {
    // name[n] is the first byte left out; if it continues a character, the cut moves back. With 31
    // ASCII letters and a two-byte "é", n goes from 32 to 31 and the "é" is dropped whole.
    std::size_t n = std::min(name.size(), max_compact_name_bytes);
    while (n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return name.substr(0, n);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> compact_payload(const QrPayload& payload) {
    const auto kind = kind_code(payload.k);
    const auto id = host_id_bytes(payload.id);
    const auto fingerprint = base64url_decode(payload.fp);
    const auto secret = base64url_decode(payload.s);
    // The sizes must be exact because the record stores no lengths for these parts: a reader finds
    // them by offset (id at 3, fingerprint at 11, secret at 43).
    if (!kind || !id || !fingerprint || fingerprint->size() != 32 || !secret || secret->size() != 16) {
        return std::nullopt;
    }

    std::vector<std::array<std::uint8_t, 6>> entries;
    for (const auto& address : payload.a) {
        // Counts accepted entries, so a string that does not parse uses up no place.
        if (entries.size() == max_compact_addresses) break;
        if (const auto entry = ipv4_socket_address(address)) entries.push_back(*entry);
    }
    const std::string_view name = compact_name(payload.n);

    std::vector<std::uint8_t> record;
    record.reserve(64 + 6 * entries.size() + name.size());
    record.push_back(compact_marker);
    record.push_back(payload.v);
    record.push_back(*kind);
    record.insert(record.end(), id->begin(), id->end());
    record.insert(record.end(), fingerprint->begin(), fingerprint->end());
    record.insert(record.end(), secret->begin(), secret->end());
    // Clamped because a bare cast would wrap: 4294967296 would become 0, a time long past.
    const std::uint32_t expiry = payload.e > std::numeric_limits<std::uint32_t>::max()
                                     ? std::numeric_limits<std::uint32_t>::max()
                                     : static_cast<std::uint32_t>(payload.e);
    for (int shift = 24; shift >= 0; shift -= 8) record.push_back(static_cast<std::uint8_t>(expiry >> shift));
    // Written even when zero: the name starts at 64 + 6 * count and, having no length of its own,
    // runs to the end.
    record.push_back(static_cast<std::uint8_t>(entries.size()));
    for (const auto& entry : entries) record.insert(record.end(), entry.begin(), entry.end());
    record.insert(record.end(), name.begin(), name.end());
    return record;
}

std::string json_payload(const QrPayload& payload) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // output.
    nlohmann::ordered_json object;
    object["v"] = payload.v;
    object["k"] = payload.k;
    object["id"] = payload.id;
    object["n"] = payload.n;
    object["fp"] = payload.fp;
    object["s"] = payload.s;
    object["a"] = payload.a;
    object["e"] = payload.e;
    // The name is the user's text: a byte that is not UTF-8 must not end the view.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::uint8_t> payload_bytes(const QrPayload& payload) {
    if (auto compact = compact_payload(payload)) return std::move(*compact);
    const std::string json = json_payload(payload);
    return {json.begin(), json.end()};
}

std::string_view pairing_link_prefix() {
    // The literals join at compile time, so the macro must expand to a string literal.
    static constexpr std::string_view prefix = "https://" MIREVO_LINK_HOST "/link#";
    return prefix;
}

std::string pairing_text(const QrPayload& payload) {
    std::string text(pairing_link_prefix());
    text += base64url_encode(payload_bytes(payload));
    return text;
}

std::uint64_t qr_expiry(std::uint64_t unix_now, std::chrono::steady_clock::duration left) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    // Also keeps a negative count from becoming a huge unsigned number in the cast below.
    if (seconds <= 0) return unix_now;
    const auto add = static_cast<std::uint64_t>(seconds);
    // Compares against the room left, since the sum itself could wrap; the result saturates
    // instead.
    if (add > std::numeric_limits<std::uint64_t>::max() - unix_now) return std::numeric_limits<std::uint64_t>::max();
    return unix_now + add;
}

}  // namespace mirevo
