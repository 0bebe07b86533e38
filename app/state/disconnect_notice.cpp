/*
 * Waits first and judges afterwards: once the delay is over, the rule reads the phone's name and
 * its time in the locked `disconnect_times`, while the App overload only supplies the registry
 * lookup and the real sleep.
 */
#include "app/state/disconnect_notice.hpp"

#include <thread>

#include "app/state/app.hpp"
#include "app/text/language.hpp"
#include "core/server/registry.hpp"

namespace mirevo {

void notify_disconnected(const Toasts& toasts, std::string_view phone_id, const DisconnectNoticeSources& sources) {
    sources.wait(disconnect_notice_delay);
    const auto name = sources.paired_phone_name(phone_id);
    if (!name) return;
    const SteadyInstant now = toasts.clock->steady_now();
    bool stayed_away = false;
    {
        auto times = toasts.disconnect_times.lock();
        if (const auto found = times->find(phone_id); found != times->end()) {
            // The cast drops fractions: a phone gone at 100.0 s and judged at 159.9 s gives 59 and
            // no toast, judged at 160.0 s it gives 60.
            stayed_away = std::chrono::duration_cast<std::chrono::seconds>(now - found->second) >= disconnect_notice_delay;
        }
    }
    // The lock is released by now, so the toast holds up no thread that updates the times.
    if (!stayed_away) return;
    show_toast(toasts, translate("notify.disconnected.title", {{"name", *name}}), translate("notify.disconnected.body"));
}

void notify_disconnected(const App& app, std::string_view phone_id) {
    const DisconnectNoticeSources sources{
        .paired_phone_name = [&app](std::string_view id) -> std::optional<std::string> {
            for (auto& phone : phones_snapshot(*app.server)) {
                if (phone.id == id) return std::move(phone.name);
            }
            return std::nullopt;
        },
        .wait = [](std::chrono::seconds delay) { std::this_thread::sleep_for(delay); },
    };
    notify_disconnected(app.toasts, phone_id, sources);
}

}  // namespace mirevo
