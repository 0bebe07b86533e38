/*
 * Decides whether a pairing window may run and carries the add panel's switch through to that
 * window. The decision reads the current flags and adapters on each call and keeps no result, so
 * two calls can differ. The switch stores the panel flag first and then asks that same decision,
 * which reads the flag back.
 */
#include "app/commands/availability.hpp"

#include <nlohmann/json.hpp>

#include "app/commands/ui_events.hpp"
#include "app/network/adapters.hpp"
#include "app/state/app.hpp"
#include "core/server/pairing_window.hpp"
#include "core/server/server.hpp"

namespace mirevo {

std::string_view pairing_block_text(PairingBlock block) noexcept {
    switch (block) {
        case PairingBlock::window_hidden:
            return "window_hidden";
        case PairingBlock::listener_unavailable:
            return "listener_unavailable";
        case PairingBlock::network_permission_step:
            return "network_permission_step";
        case PairingBlock::no_address:
            return "no_address";
        case PairingBlock::network_public:
            return "network_public";
    }
    // Reached only by a value outside the enumerators, since each case above returns; with no
    // default, a compiler can warn when a new reason lacks its text.
    return "window_hidden";
}

std::optional<PairingBlock> pairing_block_reason(const App& app, const NetworkStatus& network) {
    if (!app.add_open.load()) return PairingBlock::window_hidden;
    if (!main_window_visible(app)) return PairingBlock::window_hidden;
    if (!app.server->listening.load()) return PairingBlock::listener_unavailable;
    if (!app.network_asked.load()) return PairingBlock::network_permission_step;
    const std::vector<Adapter> adapters = network.list_adapters();
    if (adapters.empty()) return PairingBlock::no_address;
    // Only the first adapter counts: a private first and a public second do not block. When its
    // network is not known, this test blocks nothing.
    const auto behind = network.adapter_network(adapters.front());
    if (behind && behind->profile == "public") return PairingBlock::network_public;
    return std::nullopt;
}

void apply_add_open(App& app, const NetworkStatus& network, UiEventSink& events, bool open) {
    // Stores the new flag and fetches the old one in a single step. The store must come before the
    // check below, which would otherwise answer window_hidden for the very panel being opened.
    const bool was_open = app.add_open.exchange(open);
    if (open) {
        {
            auto notice = app.notice.lock();
            if (*notice && ((*notice)->kind == "pairing_closed" || (*notice)->kind == "not_paired")) notice->reset();
        }
        if (const auto block = pairing_block_reason(app, network)) {
            // Counted once per opening: asking again while the panel stays open is no new refusal.
            if (!was_open) {
                app.telemetry->capture("desktop_refused",
                                       {{"reason", pairing_block_text(*block)}, {"stage", "open_pairing"}});
            }
        } else {
            open_pairing_window(*app.server, WindowOpener::User);
        }
    } else {
        close_pairing_window(*app.server);
    }
    (void)emit_changed(events);
}

}  // namespace mirevo
