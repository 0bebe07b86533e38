#include "app/shell/stand_ins.hpp"

#include <algorithm>
#include <thread>

#include "app/shell/quit.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/windows.hpp"
#include "app/text/catalogue.hpp"
#include "app/text/language.hpp"
#include "core/server/pairing_window.hpp"
#include "core/server/registry.hpp"
#include "core/server/server.hpp"

namespace mirevo {
namespace {

nlohmann::ordered_json table_json(const TextTable& table) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, text] : table) out[key] = text;
    return out;
}

std::optional<double> number(const nlohmann::json& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

}  // namespace

nlohmann::ordered_json minimal_view(Shell& shell) {
    nlohmann::ordered_json view = nlohmann::ordered_json::object();
    const std::shared_ptr<App> app = shell.app.get();
    view["platform"] = "windows";
    view["system_name"] = app ? app->system_name : "";
    view["pc_name"] = app ? pc_name(*app->server) : "";
    view["listening"] = app && app->server->listening.load();
    view["window_visible"] = main_window_visible(shell);
    nlohmann::ordered_json phones = nlohmann::ordered_json::array();
    if (app) {
        const std::vector<std::string> connected = connected_phone_ids(*app->server);
        for (const Phone& phone : phones_snapshot(*app->server)) {
            nlohmann::ordered_json row = nlohmann::ordered_json::object();
            row["id"] = phone.id;
            row["name"] = phone.name;
            row["model"] = phone.model;
            row["last_seen"] = phone.last_seen;
            row["connected"] = std::find(connected.begin(), connected.end(), phone.id) != connected.end();
            phones.push_back(std::move(row));
        }
    }
    view["phones"] = std::move(phones);
    return view;
}

CommandDispatch stand_in_dispatch(Shell& shell) {
    return [&shell](CommandCall& call) -> bool {
        const std::string& name = call.command;
        if (name == "get_view") {
            call.reply.answer(minimal_view(shell));
        } else if (name == "get_strings") {
            const std::string lang = current_language();
            nlohmann::ordered_json reply = nlohmann::ordered_json::object();
            reply["en"] = table_json(language_strings("en"));
            reply["lang"] = lang;
            reply["strings"] = table_json(language_strings(lang));
            call.reply.answer(std::move(reply));
        } else if (name == "quit_app") {
            begin_quit(shell);
            call.reply.answer(nullptr);
        } else if (name == "hide_flyout") {
            hide_flyout_window(shell);
            call.reply.answer(nullptr);
        } else if (name == "flyout_fit") {
            const auto height = number(call.arguments, "height");
            if (!height) {
                call.reply.answer(std::unexpected(argument_error_text(name, "height")));
                return true;
            }
            const auto width_arg = call.arguments.find("width");
            const bool width_ok = width_arg == call.arguments.end() || width_arg->is_null() || width_arg->is_number();
            if (!width_ok) {
                call.reply.answer(std::unexpected(argument_error_text(name, "width")));
                return true;
            }
            flyout_fit(shell, *height, number(call.arguments, "width"));
            call.reply.answer(nullptr);
        } else if (name == "open_main") {
            hide_flyout_window(shell);
            show_main_window(shell);
            call.reply.answer(nullptr);
        } else {
            return false;
        }
        return true;
    };
}

ShellHooks stand_in_hooks() {
    ShellHooks hooks;
    hooks.apply_add_open = [](Shell& shell, bool open) {
        const std::shared_ptr<App> app = shell.app.get();
        if (!app) return;
        if (app->add_open.exchange(open) != open) (void)emit_changed(shell.events());
    };
    hooks.bluetooth_input = [](Shell&, const Phone&) { return false; };
    return hooks;
}

void start_relay_stand_in(Shell& shell, BroadcastReceiver<ServerEvent> events) {
    std::thread([&shell, events = std::move(events)]() mutable {
        run_thread_body("relay", [&] {
            for (;;) {
                Received<ServerEvent> received = events.receive();
                if (std::holds_alternative<Closed>(received)) return;
                const ServerEvent* event = std::get_if<ServerEvent>(&received);
                if (event == nullptr) {  // lagged: everything may have changed
                    refresh_tray(shell);
                    (void)emit_changed(shell.events());
                    continue;
                }
                if (const auto* sas = std::get_if<ServerEvent::SasRequested>(&event->value)) {
                    if (const auto app = shell.app.get()) resolve_sas(*app->server, sas->request, false);
                    continue;
                }
                switch (event->kind()) {
                    case ServerEventKind::PresetsChanged:
                        (void)emit_ui_event(shell.events(), UiEvent::presets_changed);
                        break;
                    case ServerEventKind::PresetInteraction:
                        (void)emit_ui_event(shell.events(), UiEvent::preset_interaction);
                        break;
                    case ServerEventKind::SessionStarted:
                        (void)emit_ui_event(shell.events(), UiEvent::input_reset);
                        [[fallthrough]];
                    default:
                        refresh_tray(shell);
                        (void)emit_changed(shell.events());
                        break;
                }
            }
        });
    }).detach();
}

}  // namespace mirevo
