/*
 * Carries out the effects of one server event at a time. `relay_event` visits the event with an
 * `EventRelay`, whose overload for that kind updates App, telemetry, the log, toasts and the tray,
 * and whose result says whether a general "changed" follows. Session ends and starts work together
 * through `disconnect_times`: an unexpected end writes its instant, and the phone's next start
 * takes it out to decide on the connected toast. `relay_lag` does not replay lost events but
 * brings the tray, the code prompt and the windows up to date.
 */
#include "app/relay/relay.hpp"

#include <thread>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/commands/availability.hpp"
#include "app/commands/desktop_shell.hpp"
#include "app/commands/ui_events.hpp"
#include "app/relay/log_lines.hpp"
#include "app/state/panic_hook.hpp"
#include "app/state/app.hpp"
#include "app/state/disconnect_notice.hpp"
#include "app/state/recent_events.hpp"
#include "app/text/language.hpp"
#include "core/server/pairing_window.hpp"
#include "core/server/registry.hpp"

namespace mirevo {

// The closures hold the App by shared pointer, so it lives as long as a detached thread still uses
// it. `wake_bluetooth_monitor` is left empty here, so it must be tested before a call.
RelayThreads program_relay_threads(std::shared_ptr<App> app) {
    return RelayThreads{
        .start_disconnect_notice =
            [app](std::string phone_id) {
                // Never joined: it sleeps its 60 s and ends after at most one toast.
                start_named_thread("mv-notice", [app, phone_id = std::move(phone_id)] {
                    try {
                        notify_disconnected(*app, phone_id);
                    } catch (...) {
                        // A broken invariant (a poisoned lock) ends this thread only.
                        report_panic("disconnect notice", std::current_exception());
                    }
                }).detach();
            },
        .start_bluetooth_wake = [](std::string, std::uint64_t) {},
    };
}

void add_phone_properties(nlohmann::json& properties, std::string_view os, std::string_view app_version,
                          std::string_view distinct_id) {
    if (!distinct_id.empty()) properties["phone_distinct_id"] = distinct_id;
    if (!os.empty()) properties["phone_os"] = os;
    if (!app_version.empty()) properties["phone_app_version"] = app_version;
}

// Takes the server's state lock, so call it without holding the prompt's. The number is compared
// because a newer request may have taken the place of the one asked about.
bool sas_still_pending(const Server& server, std::uint64_t request) {
    auto state = server.state.lock();
    return state->pending_sas && state->pending_sas->request == request;
}

namespace {

// Whole seconds from `then` to `now` are at least `limit`; an instant in the future is not.
bool at_least_ago(SteadyInstant then, SteadyInstant now, std::chrono::seconds limit) {
    // Part seconds are cut off: 59.9 s counts as 59 and does not reach a limit of 60.
    return now >= then && std::chrono::duration_cast<std::chrono::seconds>(now - then) >= limit;
}

// Made for a single event and holding only references into `services`, which must outlive it.
// `std::visit` needs an overload for each kind, so a new kind of event without one does not
// compile.
class EventRelay {
public:
    explicit EventRelay(const RelayServices& services)
        : services_(services), app_(*services.commands.app), events_(*services.commands.events) {}

    // The per-kind steps; true when the kind ends with "changed".
    bool operator()(const ServerEvent::SessionStarted& started) const {
        reset_input();
        // Optional: calling an empty `std::function` would throw and cut off the steps below.
        if (services_.threads.wake_bluetooth_monitor) services_.threads.wake_bluetooth_monitor();
        app_.telemetry->start_session(started.id, started.os, started.app, started.aid);
        nlohmann::json properties = {{"first_for_phone", started.paired_now}};
        add_phone_properties(properties, started.os, started.app, started.aid);
        app_.telemetry->capture("desktop_session_start", properties);
        log(started.paired_now ? log_paired : log_session_start);

        std::optional<SteadyInstant> ended_at;
        {
            // The instant is used up here, and the lock ends with the block, before any toast.
            auto times = app_.toasts.disconnect_times.lock();
            if (const auto found = times->find(started.id); found != times->end()) {
                ended_at = found->second;
                times->erase(found);
            }
        }
        const SteadyInstant now = app_.clock->steady_now();
        // No recorded end counts as long ago, and expected ends are not recorded. A phone lost at
        // 100 s and back at 130 s gets no toast; back at 160 s it gets one, if the program has
        // also run for 60 s.
        const bool back_late = !ended_at || at_least_ago(*ended_at, now, connected_toast_quiet);
        if (back_late && at_least_ago(app_.toasts.started_at, now, connected_toast_quiet)) {
            show_toast(app_.toasts, translate("notify.connected.title", {{"name", started.name}}),
                       translate("notify.connected.body"));
        }
        app_.notice.lock()->reset();
        // A phone that came back on its own leaves the add panel as the user left it.
        if (!started.auto_idle && app_.add_open.exchange(false)) close_pairing_window(*app_.server);
        services_.commands.shell->refresh_tray();
        return true;
    }

    bool operator()(const ServerEvent::SessionEnded& ended) const {
        reset_input();
        app_.telemetry->end_session(ended.id, ended.reason);
        log(session_end_line(ended.reason));
        if (!is_expected_session_end(ended.reason)) {
            // Written before the notice starts: it reads the instant after its wait.
            (*app_.toasts.disconnect_times.lock())[ended.id] = app_.clock->steady_now();
            services_.threads.start_disconnect_notice(ended.id);
        }
        services_.commands.shell->refresh_tray();
        return true;
    }

    bool operator()(const ServerEvent::SasRequested& requested) const {
        // The prompt needs both: no reason that blocks pairing, and an open pairing window.
        if (pairing_block_reason(app_, *services_.commands.network) || !pairing_window_open(*app_.server)) {
            // Nobody could see the code: declined at once, and nothing to show.
            resolve_sas(*app_.server, requested.request, false);
            return false;
        }
        *app_.sas_prompt.lock() = SasPrompt{requested.request, requested.name, requested.model, requested.code};
        return true;
    }

    bool operator()(const ServerEvent::SasEnded& ended) const {
        auto prompt = app_.sas_prompt.lock();
        // Only the matching prompt goes: an end for request 7 leaves a prompt for request 8 in
        // place.
        if (*prompt && (*prompt)->request == ended.request) prompt->reset();
        return true;
    }

    bool operator()(const ServerEvent::Changed&) const { return true; }

    bool operator()(const ServerEvent::PairingOpened&) const {
        app_.telemetry->capture("desktop_pairing_opened", nlohmann::json::object());
        return true;
    }

    bool operator()(const ServerEvent::PairingResult& result) const {
        nlohmann::json properties = {{"result", result.reason}};
        // Left out, rather than sent as null, when the result names no method.
        if (result.method) properties["method"] = *result.method;
        app_.telemetry->capture("desktop_pairing_result", properties);
        return true;
    }

    bool operator()(const ServerEvent::ListenerChanged&) const {
        // The event does not say which way the listener changed, so the flag is read here; a
        // listener that stopped opens nothing.
        if (app_.server->listening.load() && !pairing_block_reason(app_, *services_.commands.network)) {
            open_pairing_window(*app_.server, WindowOpener::Automatic);
        }
        return true;
    }

    bool operator()(const ServerEvent::Refused& refused) const {
        app_.telemetry->capture("desktop_refused", {{"reason", refused.reason}, {"stage", "handshake"}});
        // Telemetry has counted the refusal by now; a reason off the list sets no notice and
        // writes no line, but "changed" still follows.
        if (!is_noticed_refusal(refused.reason)) return true;
        set_notice(app_, refused.reason);
        if (refused.reason == notice_version_phone_older || refused.reason == notice_version_phone_newer) {
            // `may_notify` holds back only the toast; the notice above and the log line below do
            // not depend on it.
            if (may_notify(app_.toasts, refused.reason)) {
                const bool older = refused.reason == notice_version_phone_older;
                show_toast(app_.toasts, translate(older ? "notify.phone_older.title" : "notify.phone_newer.title"),
                           translate(older ? "notify.phone_older.body" : "notify.phone_newer.body"));
            }
        }
        log(refused_line(refused.reason));
        return true;
    }

    // A phone's Bluetooth name, bond or link changed (told by the phone or learned by the
    // Bluetooth monitor): the tray's line for it may change with it.
    bool operator()(const ServerEvent::PhoneChanged&) const {
        services_.commands.shell->refresh_tray();
        return true;
    }

    bool operator()(const ServerEvent::PresetsChanged&) const {
        (void)emit_ui_event(events_, UiEvent::presets_changed);
        // The specific UI event already tells the windows, so no general "changed" is added.
        return false;
    }

    bool operator()(const ServerEvent::PresetInteraction&) const {
        (void)emit_ui_event(events_, UiEvent::preset_interaction);
        return false;
    }

    bool operator()(const ServerEvent::WakeBluetooth& wake) const {
        std::string bt_name;
        // If no phone has this id the name stays empty, and the wake is started all the same.
        for (const Phone& phone : phones_snapshot(*app_.server)) {
            if (phone.id == wake.id) {
                bt_name = phone.bt_name;
                break;
            }
        }
        services_.threads.start_bluetooth_wake(std::move(bt_name), wake.session);
        return true;
    }

private:
    // Before a session start's or end's own steps: the input test's list starts anew.
    void reset_input() const {
        (void)emit_ui_event(events_, UiEvent::input_reset);
        app_.pad_seen.store(false);
    }

    void log(std::string_view line) const { services_.commands.log->log_event(std::string(line)); }

    const RelayServices& services_;
    App& app_;
    UiEventSink& events_;
};

}  // namespace

void relay_event(const RelayServices& services, const ServerEvent& event) {
    const bool announce = std::visit(EventRelay(services), event.value);
    if (announce) (void)emit_changed(*services.commands.events);
}

void relay_lag(const RelayServices& services) {
    App& app = *services.commands.app;
    services.commands.shell->refresh_tray();
    // Copied out so that the prompt's lock ends with the block. It stays empty when no prompt is
    // shown, and the server is then not asked.
    std::optional<std::uint64_t> shown;
    {
        auto prompt = app.sas_prompt.lock();
        if (*prompt) shown = (*prompt)->request;
    }
    // The server's lock is not taken while the prompt's is held; the prompt is cleared only
    // if it is still the one that was asked about.
    if (shown && !sas_still_pending(*app.server, *shown)) {
        auto prompt = app.sas_prompt.lock();
        if (*prompt && (*prompt)->request == *shown) prompt->reset();
    }
    (void)emit_changed(*services.commands.events);
}

}  // namespace mirevo
