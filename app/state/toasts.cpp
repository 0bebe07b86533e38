/*
 * Turns texts into toasts and limits how often a kind may show. The marker is tested in
 * show_toast, which then hands the result of build_toast to the notifier; build_toast itself tests
 * and sends nothing. The limit stands apart: may_notify and forget_notice_time share notice_times,
 * and show_toast does not consult it, so a caller that wants the limit has to ask may_notify
 * first.
 */
#include "app/state/toasts.hpp"

#include "app/state/settings_files.hpp"

namespace mirevo {

// Members are initialised in declaration order, so clock must stay declared before started_at,
// which reads through the member; clock_in has been moved from by then.
Toasts::Toasts(ToastSettings settings_in, std::shared_ptr<platform::Notifier> notifier_in,
               std::shared_ptr<platform::Clock> clock_in)
    : settings(std::move(settings_in)),
      notifier(std::move(notifier_in)),
      clock(std::move(clock_in)),
      started_at(clock->steady_now()) {}

platform::Notification build_toast(const ToastSettings& settings, std::string title, std::string body,
                                   std::optional<ToastAction> action, const ToastNotice& notice) {
    platform::Notification toast{
        .title = std::move(title),
        .body = std::move(body),
        .action = std::nullopt,
        .tag = notice.tag,
        .sticky = notice.sticky,
        .image_uri = std::nullopt,
    };
    if (action) toast.action = platform::NotificationAction{std::move(action->label), std::move(action->uri)};
    if (notice.sticky && settings.image) toast.image_uri = file_uri(*settings.image);
    return toast;
}

void show_toast(const Toasts& toasts, std::string title, std::string body, std::optional<ToastAction> action,
                const ToastNotice& notice) {
    if (marker_exists(toasts.settings.notifications_off)) return;
    toasts.notifier->show(build_toast(toasts.settings, std::move(title), std::move(body), std::move(action), notice));
}

void remove_toast(const Toasts& toasts, std::string_view tag) { toasts.notifier->withdraw(tag); }

bool may_notify(const Toasts& toasts, std::string_view kind) {
    const SteadyInstant now = toasts.clock->steady_now();
    // Held from the lookup to the update, so that of two threads asking for the same kind at once
    // only one gets true.
    auto times = toasts.notice_times.lock();
    if (const auto found = times->find(kind); found != times->end()) {
        // Whole seconds, cut towards zero; an instant in the future counts as 0 s.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - found->second);
        // After 599.9 s the cut gives 599 and the answer is false; at 600 s it is true. A refusal
        // does not restart the wait, so a steady stream of events still toasts.
        if (elapsed < notice_repeat_limit) return false;
        found->second = now;
        return true;
    }
    times->emplace(std::string(kind), now);
    return true;
}

void forget_notice_time(const Toasts& toasts, std::string_view kind) {
    auto times = toasts.notice_times.lock();
    if (const auto found = times->find(kind); found != times->end()) times->erase(found);
}

std::string file_uri(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path, error);
    const std::string& text = error ? path.native() : absolute.native();
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char c : text) {
        // A plain char may be signed; without the cast a byte above 0x7F would give a negative
        // index into hex. "é" (C3 A9) becomes "%C3%A9".
        const auto byte = static_cast<unsigned char>(c);
        const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                          byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
        if (keep) {
            uri += c;
        } else {
            uri += '%';
            uri += hex[byte >> 4];
            uri += hex[byte & 0x0F];
        }
    }
    return uri;
}

}  // namespace mirevo
