/*
 * Maps a network medium to a settings page and opens it through the caller's launcher, turning a
 * false result into the text for the user.
 */
#include "app/network/medium_settings.hpp"

namespace mirevo {

std::string_view medium_settings_uri(std::string_view medium) {
    if (medium == "ethernet") return "ms-settings:network-ethernet";
    if (medium == "wifi") return "ms-settings:network-wifi";
    return "ms-settings:network-status";
}

std::expected<void, std::string> open_medium_settings(platform::UriLauncher& launcher, std::string_view medium) {
    if (!launcher.open(medium_settings_uri(medium))) return std::unexpected(std::string(settings_open_failed));
    return {};
}

}  // namespace mirevo
