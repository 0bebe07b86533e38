#pragma once
// What the shell runs in place of parts of the program that are not built yet; each is
// replaced when its part lands, and none pretends to do more than it does.
//
// - The command dispatcher: a handful of commands the shell itself can answer (get_view
//   with a minimal view, get_strings, quit_app, hide_flyout, flyout_fit, open_main);
//   every other name is no command, and the bridge refuses it naming it.
// - The server-event relay: keeps the tray and the windows current on session and
//   registry events, and declines code confirmations at once (nobody could see the code).
// - The add panel (only App's flag) and the Bluetooth list (no phone has a link).
#include "app/shell/shell.hpp"
#include "core/server/broadcast.hpp"
#include "core/server/server_event.hpp"

namespace mirevo {

[[nodiscard]] CommandDispatch stand_in_dispatch(Shell& shell);
[[nodiscard]] ShellHooks stand_in_hooks();

// Starts the relay on a thread of its own; it ends when the broadcast closes.
void start_relay_stand_in(Shell& shell, BroadcastReceiver<ServerEvent> events);

// The minimal view: {"platform", "system_name", "pc_name", "listening", "window_visible",
// "phones": [{"id", "name", "model", "last_seen", "connected"}]}.
[[nodiscard]] nlohmann::ordered_json minimal_view(Shell& shell);

}  // namespace mirevo
