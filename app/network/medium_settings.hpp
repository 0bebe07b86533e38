#pragma once
// The system's settings page for a network medium, and opening it.
#include <expected>
#include <string>
#include <string_view>

#include "platform/uri_launcher.hpp"

namespace mirevo {

// What the user is told when the page does not open.
inline constexpr std::string_view settings_open_failed = "Open your desktop's network settings.";

// "ethernet" → "ms-settings:network-ethernet", "wifi" → "ms-settings:network-wifi", any
// other text (the firewall command passes "firewall") → "ms-settings:network-status".
[[nodiscard]] std::string_view medium_settings_uri(std::string_view medium);

// Opens the medium's page; any failure of the launcher gives settings_open_failed.
[[nodiscard]] std::expected<void, std::string> open_medium_settings(platform::UriLauncher& launcher, std::string_view medium);

}  // namespace mirevo
