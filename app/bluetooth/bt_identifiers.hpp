#pragma once
// The forms in which this program knows Bluetooth devices: the address form that it
// stores, compares and shows, and the service markers by which it recognises a device's
// services among the UUIDs that BlueZ lists.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevo {

// Searched, each as a substring, in a UUID upper-cased in ASCII.
inline constexpr std::string_view hid_over_gatt_marker = "00001812-";  // LE keyboard, mouse, gamepad
inline constexpr std::string_view classic_hid_marker = "00001124-";    // classic Bluetooth HID
// The phone app's own service: the whole UUID, upper case.
inline constexpr std::string_view app_service_marker = "A51C7E00-2B8D-4E19-8F36-5D0C9A7B1E42";

// Only a to z change.
[[nodiscard]] std::string ascii_upper(std::string_view text);

// The address form: exactly 12 hexadecimal digits, upper case, no separators. Takes 12
// hexadecimal digits, or six pairs of them joined by ":" (as BlueZ and the kernel write
// them), in either letter case; anything else gives none.
[[nodiscard]] std::optional<std::string> parse_bt_address(std::string_view text);

// Whether one of the UUIDs, upper-cased in ASCII, contains the marker.
[[nodiscard]] bool has_service_marker(const std::vector<std::string>& uuids, std::string_view marker);

}  // namespace mirevo
