/*
 * Builds the shared App and offers short operations on its notice and flyout time, each holding a
 * single lock. They take a const App because the guarded parts can be changed through one.
 */
#include "app/state/app.hpp"

namespace mirevo {

App::App(AppParts parts)
    : system_name(std::move(parts.system_name)),
      files(std::move(parts.files)),
      port(parts.port),
      clock(parts.clock),
      server(std::move(parts.server)),
      telemetry(std::move(parts.telemetry)),
      autostart(std::move(parts.autostart)),
      toasts(ToastSettings{.notifications_off = files.notifications_off, .image = std::move(parts.toast_image)},
             std::move(parts.notifier), std::move(parts.clock)),
      place(std::move(parts.place)) {}

bool main_window_visible(const App& app) { return app.main_shown.load() && !app.main_minimised.load(); }

void set_notice(const App& app, std::string_view kind) {
    const SteadyInstant now = app.clock->steady_now();
    *app.notice.lock() = Notice{std::string(kind), now};
}

void clear_notice_of_kind(const App& app, std::string_view kind) {
    auto notice = app.notice.lock();
    // Test and reset share one lock, so a notice of another kind set meanwhile is not wiped.
    if (*notice && (*notice)->kind == kind) notice->reset();
}

std::optional<Notice> shown_notice(const App& app) {
    const SteadyInstant now = app.clock->steady_now();
    // Works on a copy; an expired notice stays stored. Set at second 1000, it shows at 1599 but
    // not at 1600.
    auto notice = *app.notice.lock();
    if (notice && now - notice->at < notice_shown_for) return notice;
    return std::nullopt;
}

std::optional<SteadyInstant> take_flyout_hidden_at(const App& app) {
    auto hidden_at = app.flyout_hidden_at.lock();
    return std::exchange(*hidden_at, std::nullopt);
}

bool AppSlot::store(std::shared_ptr<App> app) {
    std::shared_ptr<App> empty;
    return app_.compare_exchange_strong(empty, std::move(app));
}

std::shared_ptr<App> AppSlot::get() const { return app_.load(); }

}  // namespace mirevo
