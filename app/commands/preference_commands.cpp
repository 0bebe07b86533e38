#include "app/commands/preference_commands.hpp"

#include <algorithm>
#include <map>
#include <mutex>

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

// Written in ASCII, with \u escapes for the rest: the script engine holds an all-ASCII text
// in one byte per character, while one character outside Latin-1 anywhere makes it two
// bytes per character for the whole text. The English reply, which holds a few such
// characters, then goes to the page at half its size; the other languages' replies are
// about as long either way.
std::string json_string(std::string_view text) {
    return nlohmann::ordered_json(text).dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// The table of `code` as a JSON object, its keys in the catalogue's (sorted) order; {} for a
// code that the catalogue does not have.
void write_table(std::string& out, std::string_view code) {
    static const TextTable none;
    const LanguageCatalogue& catalogue = load_catalogue();
    const auto found = catalogue.find(code);
    const TextTable& table = found != catalogue.end() ? found->second : none;
    out += '{';
    bool first = true;
    for (const auto& [key, text] : table) {
        if (!first) out += ',';
        first = false;
        out += json_string(key);
        out += ':';
        out += json_string(text);
    }
    out += '}';
}

// The reply of get_strings for one language: {"en": English, "lang": code, "strings": the
// language's table}. The catalogue never changes while the program runs, so each language's
// reply is written once, on its first call, and the text is kept for the run.
const std::string& strings_reply(const std::string& lang) {
    static std::mutex lock;
    static std::map<std::string, std::string, std::less<>> written;
    const std::scoped_lock held(lock);
    auto found = written.find(lang);
    if (found == written.end()) {
        std::string text = "{\"en\":";
        write_table(text, "en");
        text += ",\"lang\":";
        text += json_string(lang);
        text += ",\"strings\":";
        write_table(text, lang);
        text += '}';
        found = written.emplace(lang, std::move(text)).first;
    }
    return found->second;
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

CommandReply DesktopPreferenceCommands::get_strings() { return written_json(strings_reply(current_language())); }

CommandReply DesktopPreferenceCommands::hide_flyout() {
    services_.shell->hide_flyout_window();
    return nullptr;
}

CommandReply DesktopPreferenceCommands::open_bluetooth_settings() {
    const auto opened = options_.launcher->open(bluetooth_settings_uri);
    if (opened) return nullptr;
    // Where it looked: the desktop's name, or without one what the launcher found wanting.
    std::string desktop = options_.desktop_name ? options_.desktop_name() : std::string();
    if (desktop.empty()) desktop = opened.error();
    return std::unexpected(translate("error.bt.open_settings", {{"desktop", desktop}}));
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
