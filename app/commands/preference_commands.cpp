#include "app/commands/preference_commands.hpp"

#include <algorithm>

#include "app/commands/desktop_shell.hpp"
#include "app/commands/ui_events.hpp"
#include "app/network/adapters.hpp"
#include "app/network/medium_settings.hpp"
#include "app/state/app.hpp"
#include "app/state/settings_files.hpp"
#include "app/text/catalogue.hpp"
#include "app/text/language.hpp"

namespace mirevo {

std::optional<std::string> link_address(const LinkHosts& hosts, std::string_view id) {
    const auto page = std::find_if(link_pages.begin(), link_pages.end(), [&](const LinkPage& p) { return p.id == id; });
    if (page == link_pages.end()) return std::nullopt;
    std::string address = "https://";
    address += page->feedback_service ? hosts.feedback : hosts.site;
    address += page->path;
    return address;
}

namespace {

nlohmann::ordered_json table_json(const TextTable& table) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [key, text] : table) object[key] = text;
    return object;
}

}  // namespace

DesktopPreferenceCommands::DesktopPreferenceCommands(CommandServices services, PreferenceCommandOptions options)
    : services_(std::move(services)), options_(std::move(options)) {}

CommandReply DesktopPreferenceCommands::switch_marker(const std::filesystem::path& marker, bool off,
                                                      std::string_view content, bool announce) {
    const auto changed = off ? write_setting(marker, content) : remove_setting(marker);
    if (!changed) return std::unexpected(changed.error());
    if (announce) (void)emit_changed(*services_.events);
    return nullptr;
}

CommandReply DesktopPreferenceCommands::connection_check() {
    const ConnectionCheck check = check_connection(*services_.app->server, *services_.network, options_.firewall);
    // Queued before the answer; telemetry drops it by itself while it is off.
    services_.app->telemetry->capture("desktop_check", {{"failed", connection_problems(check)}});
    return connection_check_json(check);
}

CommandReply DesktopPreferenceCommands::dismiss_notice() {
    services_.app->notice.lock()->reset();
    (void)emit_changed(*services_.events);
    return nullptr;
}

CommandReply DesktopPreferenceCommands::flyout_fit(double height, std::optional<double> width) {
    services_.shell->fit_flyout(height, width.value_or(330.0));
    return nullptr;
}

CommandReply DesktopPreferenceCommands::get_strings() {
    const std::string lang = current_language();
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["en"] = table_json(language_strings("en"));
    reply["lang"] = lang;
    reply["strings"] = table_json(language_strings(lang));
    return reply;
}

CommandReply DesktopPreferenceCommands::hide_flyout() {
    services_.shell->hide_flyout_window();
    return nullptr;
}

CommandReply DesktopPreferenceCommands::open_bluetooth_settings() {
    if (!options_.launcher->open(bluetooth_settings_uri)) return std::unexpected(translate("error.bt.open_settings"));
    return nullptr;
}

CommandReply DesktopPreferenceCommands::open_firewall_settings() {
    if (auto opened = open_medium_settings(*options_.launcher, "firewall"); !opened) {
        return std::unexpected(opened.error());
    }
    return nullptr;
}

CommandReply DesktopPreferenceCommands::open_input_settings() { return nullptr; }

CommandReply DesktopPreferenceCommands::open_link(const std::string& id) {
    const auto address = link_address(options_.hosts, id);
    if (!address) return std::unexpected(std::string(unknown_link_text));
    if (!options_.launcher->open(*address)) return std::unexpected(translate("error.link", {{"url", *address}}));
    return nullptr;
}

CommandReply DesktopPreferenceCommands::open_network_settings() {
    std::string medium = "other";
    const std::vector<Adapter> adapters = services_.network->list_adapters();
    if (!adapters.empty()) {
        if (const auto network = services_.network->adapter_network(adapters.front())) medium = network->medium;
    }
    if (auto opened = open_medium_settings(*options_.launcher, medium); !opened) return std::unexpected(opened.error());
    return nullptr;
}

CommandReply DesktopPreferenceCommands::set_autostart(bool on) {
    if (auto applied = services_.app->autostart->apply(on); !applied) return std::unexpected(applied.error());
    (void)emit_changed(*services_.events);
    return nullptr;
}

CommandReply DesktopPreferenceCommands::set_language(const std::string& choice) {
    // The file is written and the choice stored under the language state's write lock.
    if (auto stored = store_language_choice(choice); !stored) return std::unexpected(stored.error());
    services_.shell->refresh_tray();
    (void)emit_changed(*services_.events);
    return nullptr;
}

CommandReply DesktopPreferenceCommands::set_notifications(bool on) {
    return switch_marker(services_.app->files.notifications_off, !on, "1", true);
}

CommandReply DesktopPreferenceCommands::set_place(const std::string& place) {
    if (place != place_tray && place != place_hidden) return std::unexpected(std::string(unknown_place_text));
    App& app = *services_.app;
    const std::string previous = *app.place.lock();
    std::string failure;
    if (auto applied = services_.shell->apply_icon_place(place); !applied) {
        failure = applied.error();
    } else if (auto written = write_setting(app.files.place, place); !written) {
        failure = written.error();
    } else {
        *app.place.lock() = place;
        services_.shell->show_main_window();
        (void)emit_changed(*services_.events);
        return nullptr;
    }
    // The icon goes back to where the stored place has it.
    (void)services_.shell->apply_icon_place(previous);
    return std::unexpected(std::move(failure));
}

CommandReply DesktopPreferenceCommands::set_telemetry(bool on) {
    return switch_marker(services_.app->files.telemetry_off, !on, "1", true);
}

CommandReply DesktopPreferenceCommands::set_update_checks(bool enabled) {
    if (options_.install_kind() != "direct") return std::unexpected(translate("error.update.channel"));
    // No event: the windows read the setting through update_status.
    return switch_marker(services_.app->files.automatic_updates_off, !enabled, "", false);
}

}  // namespace mirevo
