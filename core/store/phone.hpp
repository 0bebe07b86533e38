#pragma once
// A paired phone and the registry file's record, with their JSON forms.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevo {

// The JSON member names are the field names.
struct Phone {
    std::string id;     // 32 lower-case hex digits, checked by the handshake
    std::string name;   // from the phone's hello
    std::string model;  // from the phone's hello
    std::string token;  // 64 lower-case hex digits; the phone proves it on every connection
    std::uint64_t paired_at = 0;  // Unix seconds
    std::uint64_t last_seen = 0;  // Unix seconds, last attached session
    std::string bt_name;               // the phone's Bluetooth device name as it reports it
    std::optional<bool> bt_bonded;     // the phone's report of its bond with this PC; none = not reported
    bool bt_tells_link = false;        // the phone has reported its link state at least once

    bool operator==(const Phone&) const = default;
};

// The content of "phones.bin" before sealing.
struct PhonesFile {
    std::vector<Phone> phones;

    bool operator==(const PhonesFile&) const = default;
};

// A deep copy, in the same order.
[[nodiscard]] std::vector<Phone> clone_phones(const std::vector<Phone>& phones);

// Compact JSON {"phones":[...]}, each phone's members in field order.
[[nodiscard]] std::string serialize_phones(const std::vector<Phone>& phones);
// Reads the JSON of a `PhonesFile` strictly (object or array form, unknown members
// skipped, a member given twice or a required one missing refused, nothing but white
// space after the value) and returns its phones. The error is a short description.
[[nodiscard]] std::expected<std::vector<Phone>, std::string> deserialize_phones(std::string_view json);

// The registry record's token, or none: what the handshake's MAC check takes.
[[nodiscard]] bool check_auth_mac(const Phone* phone, std::string_view mac, std::string_view nonce,
                                  std::string_view fingerprint_hex, std::string_view phone_id);

}  // namespace mirevo
