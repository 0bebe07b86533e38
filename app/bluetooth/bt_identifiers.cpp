/*
 * Brings Bluetooth addresses and service UUIDs to one upper-case spelling, so that they can be
 * compared byte for byte.
 */
#include "app/bluetooth/bt_identifiers.hpp"

namespace mirevo {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::optional<std::string> parse_bt_address(std::string_view text) {
    std::string digits;
    if (text.size() == 12) {
        digits = text;
    } else if (text.size() == 17) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Six pairs and five colons make 17 characters, so the colons stand at indexes 2, 5,
            // 8, 11 and 14, each with remainder 2.
            if (i % 3 == 2) {
                if (text[i] != ':') return std::nullopt;
            } else {
                digits += text[i];
            }
        }
    } else {
        return std::nullopt;
    }
    for (const char c : digits) {
        if (!is_hex(c)) return std::nullopt;
    }
    return ascii_upper(digits);
}

bool has_service_marker(const std::vector<std::string>& uuids, std::string_view marker) {
    for (const std::string& uuid : uuids) {
        // The marker itself is not upper-cased: one with a lower-case letter would match nothing.
        if (ascii_upper(uuid).find(marker) != std::string::npos) return true;
    }
    return false;
}

}  // namespace mirevo
