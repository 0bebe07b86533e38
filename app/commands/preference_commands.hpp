#pragma once
// The general settings (notices, notifications, telemetry, automatic update checks, start
// at sign-in, language, tray icon place), the flyout's own commands, the web links and
// settings pages, and the help page's connection check.
//
// Every body runs on the event-loop thread inside the dispatch. A command whose file step
// fails answers the system's text, emits nothing and leaves memory as it was. Locks are
// held only to read or write one field, and are released before "changed" is emitted,
// before the tray refresh is posted and before a page is opened.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/command_bodies.hpp"
#include "app/commands/command_services.hpp"
#include "app/commands/connection_check.hpp"
#include "platform/uri_launcher.hpp"

namespace mirevo {

// The web pages that open_link opens, by id.
struct LinkPage {
    std::string_view id;
    std::string_view path;
    bool feedback_service = false;  // on the outside feedback service, not the maker's site
};
inline constexpr std::array<LinkPage, 5> link_pages{{
    {"website", "/", false},
    {"privacy", "/privacy/", false},
    {"support", "/support/", false},
    {"guides", "/guides/", false},
    {"ideas", "/mirevo-voting-board", true},
}};

struct LinkHosts {
    std::string site;      // the maker's web site
    std::string feedback;  // the outside feedback service
};

// "https://" + host + path of the page with this exact id (case-sensitive); none otherwise.
[[nodiscard]] std::optional<std::string> link_address(const LinkHosts& hosts, std::string_view id);

inline constexpr std::string_view unknown_link_text = "Unknown link.";
inline constexpr std::string_view unknown_place_text = "Unknown icon location.";
inline constexpr std::string_view bluetooth_settings_uri = "ms-settings:bluetooth";

struct PreferenceCommandOptions {
    std::shared_ptr<platform::UriLauncher> launcher;
    LinkHosts hosts;
    FirewallSources firewall;
    // "direct", "local", "store" or "msix"; only "direct" lets the user switch update checks.
    std::function<std::string()> install_kind;
    // The desktop that the session names ("GNOME", "KDE"; empty when none), for the text of
    // Bluetooth settings that did not open; none: empty.
    std::function<std::string()> desktop_name;
};

// The install kind that tests give a body when they do not set one.
inline constexpr std::string_view install_kind_stand_in = "local";

class DesktopPreferenceCommands final : public PreferenceCommands {
public:
    DesktopPreferenceCommands(CommandServices services, PreferenceCommandOptions options);

    CommandReply connection_check() override;
    CommandReply dismiss_notice() override;
    CommandReply flyout_fit(double height, std::optional<double> width) override;
    CommandReply get_strings() override;
    CommandReply hide_flyout() override;
    CommandReply open_bluetooth_settings() override;
    CommandReply open_firewall_settings() override;
    CommandReply open_input_settings() override;
    CommandReply open_link(const std::string& id) override;
    CommandReply open_network_settings() override;
    CommandReply set_autostart(bool on) override;
    CommandReply set_language(const std::string& choice) override;
    CommandReply set_notifications(bool on) override;
    CommandReply set_place(const std::string& place) override;
    CommandReply set_telemetry(bool on) override;
    CommandReply set_update_checks(bool enabled) override;

private:
    // Writes `content` to the marker when `off`, removes it otherwise; then "changed"
    // when `announce`.
    CommandReply switch_marker(const std::filesystem::path& marker, bool off, std::string_view content, bool announce);

    CommandServices services_;
    PreferenceCommandOptions options_;
};

}  // namespace mirevo
