#pragma once
// When a pairing window may run, and the add panel that opens and closes it.
//
// A pairing window accepts new phones for up to 300 s. It may run only while the person
// can see the pairing code: the add panel is open in the visible settings window, the
// server listens, the network step is done, the computer has an address and its network
// is not public. The view (which closes a window that lost one of these) and the relay
// ask the same rule.
//
// Threads: pairing_block_reason may be asked on any thread and takes no lock of its own
// (it reads flags, the main window's mirrored state and the adapter list). apply_add_open
// runs on the event-loop thread; it holds App's notice lock only for its check and
// removal, and emits "changed" after every lock is released.
#include <cstdint>
#include <optional>
#include <string_view>

namespace mirevo {

struct App;
class NetworkStatus;
class UiEventSink;

// In the order the rule tests them; the first that holds is the answer.
enum class PairingBlock : std::uint8_t {
    window_hidden,            // the add panel is closed, or "main" is not visible
    listener_unavailable,     // the server does not listen
    network_permission_step,  // the network step is not done
    no_address,               // no usable adapter
    network_public,           // the first adapter's network is public
};

// "window_hidden", "listener_unavailable", "network_permission_step", "no_address",
// "network_public": the reason as telemetry and the view name it.
[[nodiscard]] std::string_view pairing_block_text(PairingBlock block) noexcept;

// Why no pairing window may run now; none when one may. Changes nothing.
[[nodiscard]] std::optional<PairingBlock> pairing_block_reason(const App& app, const NetworkStatus& network);

// Opens or closes the add panel, and with it the pairing window. Opening clears a held
// "pairing_closed" or "not_paired" notice, then opens a window as the user's request when
// no reason blocks it, or, when one does and the panel was closed before, sends
// "desktop_refused" {"reason", "stage": "open_pairing"} once for this opening. Closing
// closes an open window. Both end with "changed".
void apply_add_open(App& app, const NetworkStatus& network, UiEventSink& events, bool open);

}  // namespace mirevo
