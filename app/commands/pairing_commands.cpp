/*
 * Carries out the windows' commands on pairing, phones, the PC name and network access, working on
 * the App state, the server and the shell held in CommandServices. A command that stores a setting
 * changes the file first and the running state after it, so a failed write returns an error with
 * the running state as it was. Commands that alter what the windows show emit a change event
 * themselves or leave that to the relay. Locks on App members sit in small scopes that end before
 * an event is emitted or a callback runs.
 */
#include "app/commands/pairing_commands.hpp"

#include <algorithm>
#include <array>

#include "app/commands/availability.hpp"
#include "app/commands/desktop_shell.hpp"
#include "app/commands/ui_events.hpp"
#include "app/network/adapters.hpp"
#include "app/state/app.hpp"
#include "app/state/recent_events.hpp"
#include "app/state/settings_files.hpp"
#include "app/text/language.hpp"
#include "core/server/pairing_window.hpp"
#include "core/server/registry.hpp"

namespace mirevo {

// Loopback addresses (first byte 127) and interfaces without a broadcast address are passed over.
// Two interfaces with the same broadcast address yield it twice.
std::vector<platform::Ipv4Address> network_nudge_targets(const std::vector<platform::Ipv4Interface>& interfaces) {
    std::vector<platform::Ipv4Address> targets;
    for (const auto& entry : interfaces) {
        if (entry.address[0] == 127 || !entry.broadcast) continue;
        targets.push_back(*entry.broadcast);
    }
    return targets;
}

void send_network_nudge(platform::LocalBroadcast& broadcast) {
    const auto interfaces = broadcast.ipv4_interfaces();
    if (!interfaces) return;
    for (const auto& target : network_nudge_targets(*interfaces)) {
        // A socket that cannot be opened only skips this address.
        (void)broadcast.send_datagram(target, network_nudge_port, network_nudge_datagram);
    }
}

bool is_page_target(std::string_view target) noexcept {
    static constexpr std::array<std::string_view, 6> pages{"help", "about", "phones", "network", "general", "permissions"};
    return std::find(pages.begin(), pages.end(), target) != pages.end();
}

std::function<void(std::shared_ptr<App>, std::string)> bt_reconnect_stand_in(std::shared_ptr<UiEventSink> events) {
    return [events = std::move(events)](std::shared_ptr<App> app, std::string) {
        // Clears the mark that bt_reconnect has just set; left in place, it would make a reconnect
        // to another entry answer busy. The temporary lock ends with this statement, before the
        // event goes out.
        app->bt_reconnecting.lock()->reset();
        (void)emit_changed(*events);
    };
}

DesktopPairingCommands::DesktopPairingCommands(CommandServices services, PairingCommandOptions options)
    : services_(std::move(services)), options_(std::move(options)) {}

CommandReply DesktopPairingCommands::allow_input() { return nlohmann::ordered_json(true); }

CommandReply DesktopPairingCommands::allow_network() {
    App& app = *services_.app;
    if (auto written = write_setting(app.files.network_asked, "1"); !written) return std::unexpected(written.error());
    app.network_asked.store(true);
    app.server->discovery_enabled.store(true);
    // Sent after discovery_enabled is set, so discovery is already switched on when the datagrams
    // go out.
    send_network_nudge(*options_.broadcast);
    (void)emit_changed(*services_.events);
    return nullptr;
}

CommandReply DesktopPairingCommands::answer_sas(std::uint64_t request, bool allow) {
    App& app = *services_.app;
    // Asked at the moment of the answer: the panel may have closed since the prompt came.
    const bool allowed = allow && !pairing_block_reason(app, *services_.network);
    // A block reason turns a yes into a no, but the request is resolved all the same and the
    // caller gets null either way.
    resolve_sas(*app.server, request, allowed);
    {
        auto prompt = app.sas_prompt.lock();
        // The prompt is cleared when it is the one answered: an answer to request 4 that comes
        // while request 5 is shown leaves 5 in place.
        if (*prompt && (*prompt)->request == request) prompt->reset();
    }
    (void)emit_changed(*services_.events);
    return nullptr;
}

CommandReply DesktopPairingCommands::bt_reconnect(const std::string& id) {
    App& app = *services_.app;
    std::optional<std::string> le;
    {
        auto list = app.bt_phones.lock();
        if (*list) {
            // An ambiguous entry is passed over as if it were not listed, and the command then
            // answers with an error.
            const auto found = std::find_if((*list)->begin(), (*list)->end(),
                                            [&](const BtPhone& entry) { return entry.id == id && !entry.ambiguous; });
            if (found != (*list)->end()) le = found->le;
        }
    }
    if (!le) return std::unexpected(translate("error.bt.open_phone"));
    {
        auto mark = app.bt_reconnecting.lock();
        // One wake or reconnect at a time; the running one clears the mark when it ends. The
        // same entry's joins it (the view shows it running); another entry's is told so.
        if (*mark == id) return nullptr;
        if (*mark) return std::unexpected(translate("error.bt.busy"));
        *mark = id;
    }
    services_.log->log_event("bt:reconnect");
    (void)emit_changed(*services_.events);
    options_.start_bt_reconnect(services_.app, std::move(*le));
    return nullptr;
}

CommandReply DesktopPairingCommands::close_pairing() {
    close_pairing_window(*services_.app->server);
    (void)emit_changed(*services_.events);
    return nullptr;
}

CommandReply DesktopPairingCommands::disconnect_phone(const std::string& id) {
    // The session's end reaches the windows through the relay.
    disconnect_by_host(*services_.app->server, id);
    return nullptr;
}

CommandReply DesktopPairingCommands::forget(const std::string& id) {
    if (auto forgotten = forget_phone(*services_.app->server, id); !forgotten) {
        return std::unexpected(forgotten.error());
    }
    services_.shell->refresh_tray();
    (void)emit_changed(*services_.events);
    return nullptr;
}

// For "add" the windows go to the phones page before the panel opens; for a page target the panel
// is closed before navigating. Another target just brings the main window up, and the reply is
// null in each case.
CommandReply DesktopPairingCommands::open_main(const std::string& target) {
    services_.shell->hide_flyout_window();
    services_.shell->show_main_window();
    if (target == "add") {
        (void)emit_navigate(*services_.events, "phones");
        apply_add_open(*services_.app, *services_.network, *services_.events, true);
    } else if (is_page_target(target)) {
        apply_add_open(*services_.app, *services_.network, *services_.events, false);
        (void)emit_navigate(*services_.events, target);
    }
    return nullptr;
}

CommandReply DesktopPairingCommands::open_pairing() {
    // Neither a block reason nor a pairing window that is already open counts as an error: nothing
    // is opened and the reply is null.
    App& app = *services_.app;
    // Opening broadcasts PairingOpened and Changed, which the relay turns into "changed".
    if (!pairing_block_reason(app, *services_.network) && !pairing_window_open(*app.server)) {
        open_pairing_window(*app.server, WindowOpener::User);
    }
    return nullptr;
}

CommandReply DesktopPairingCommands::quit_app() {
    services_.shell->begin_quit();
    return nullptr;
}

CommandReply DesktopPairingCommands::set_add_open(bool open) {
    apply_add_open(*services_.app, *services_.network, *services_.events, open);
    return nullptr;
}

CommandReply DesktopPairingCommands::set_pc_name(const std::string& name) {
    App& app = *services_.app;
    Server& server = *app.server;
    // A name that is not valid UTF-8 skips the trimming and is compared and cleaned as given.
    const std::string_view trimmed = is_utf8(name) ? trim_white_space(name) : std::string_view(name);
    std::string stored;
    if (trimmed.empty() || trimmed == app.system_name) {
        // An empty name or the system's own is kept as the absence of the file: with system_name
        // "Desk", entering "Desk" removes the setting and stores no copy.
        if (auto removed = remove_setting(app.files.name); !removed) return std::unexpected(removed.error());
        stored = store_pc_name(server, app.system_name);
    } else {
        // The file gets the name exactly as the server will keep it, and the server keeps
        // it only once the file has it: a name the next start would not find is never shown.
        std::string cleaned = clean_pc_name(trimmed);
        // Cleaning can leave nothing of a name that was not empty; the configured name then takes
        // its place.
        if (cleaned.empty()) cleaned = server.config.pc_name;
        if (auto written = write_setting(app.files.name, cleaned); !written) return std::unexpected(written.error());
        stored = store_pc_name(server, cleaned);
    }
    services_.shell->refresh_tray();
    (void)emit_changed(*services_.events);
    // Answers with the name as the server stored it, which can differ from the one typed.
    return nlohmann::ordered_json(stored);
}

}  // namespace mirevo
