#pragma once
// The delayed "disconnected" toast: shown 60 s after a phone's session ended, and only when
// the phone is still paired and has not come back meanwhile.
//
// The server-event relay writes the phone's entry in `disconnect_times` before it starts
// the notice on a thread of its own, and removes the entry when the phone's next session
// starts; so a phone back within the minute gets neither this toast nor the connection
// toast. The notice does not consult may_notify.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/toasts.hpp"

namespace mirevo {

struct App;

inline constexpr std::chrono::seconds disconnect_notice_delay{60};

// What the notice asks of the world around it.
struct DisconnectNoticeSources {
    // The phone's name while it is paired; none once it was forgotten.
    std::function<std::optional<std::string>(std::string_view phone_id)> paired_phone_name;
    // Blocks for the given time; tests move a fake clock instead.
    std::function<void(std::chrono::seconds)> wait;
};

// Waits 60 s, then shows at most one toast: title "notify.disconnected.title" with the
// phone's name, body "notify.disconnected.body", when the phone is still paired and its
// entry in `disconnect_times` lies 60 whole seconds or more in the past. No entry (it came
// back) or a younger one (it went away again, and a later notice decides) shows nothing.
// Blocks the calling thread for the wait.
void notify_disconnected(const Toasts& toasts, std::string_view phone_id, const DisconnectNoticeSources& sources);

// The same with App's server registry as the source of names and a real wait: the body of
// the short-lived thread that the relay starts.
void notify_disconnected(const App& app, std::string_view phone_id);

}  // namespace mirevo
