/*
 * Turns refused and successful input sends into changes on the RefusalHost, which holds the shared
 * record of the blocked program. BlockedCallback opens an episode when that record is empty,
 * writes it, signals the watcher through UnblockWake and then decides whether a notice and a toast
 * are due. An episode ends here through clear_input_refusal, reached either from
 * on_input_unblocked or from the watcher's periodic check.
 */
#include "core/input/refusal_notices.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirevo {

std::string blocked_display_name(const std::optional<std::string>& program) {
    if (!program) return {};
    if (*program == "Taskmgr") return "Task Manager";
    return *program;
}

// Setting the flag under the mutex means a waiter either sees it before it sleeps or is already
// waiting when the notify comes. Several episodes begun before one wait merge into a single wake.
void UnblockWake::episode_began() {
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
    }
    woken_.notify_all();
}

bool UnblockWake::wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The result is the predicate's value, so a pending episode is reported even when a stop has
    // been requested; the watcher's loop tests the stop again.
    if (!woken_.wait(lock, stop, [this] { return pending_; })) return false;
    pending_ = false;
    return true;
}

// episode_start_ reads the clock_ member, not the parameter, which has been moved from by then;
// this relies on clock_ being declared before it.
BlockedCallback::BlockedCallback(std::shared_ptr<RefusalHost> host, std::shared_ptr<const platform::Clock> clock,
                                 std::shared_ptr<UnblockWake> wake)
    : host_(std::move(host)), clock_(std::move(clock)), wake_(std::move(wake)), episode_start_(clock_->steady_now()) {}

void BlockedCallback::on_input_blocked(const std::optional<std::string>& program) {
    const std::string name = blocked_display_name(program);
    if (!host_ || !host_->app_registered()) return;
    const auto now = clock_->steady_now();

    // Has to be read before set_blocked_app below, which fills the record this asks about.
    const bool began = !host_->has_blocked_app();
    if (began) {
        episode_start_ = now;
        host_->capture("desktop_input_refused",
                       nlohmann::json{{"bluetooth", host_->connected_phones_have_bt()}, {"reason", "admin_window"}});
        host_->log_event("input_refused:admin_window");
    }
    host_->set_blocked_app(name);
    // Recorded first: the watcher that wakes finds the record.
    if (began && wake_) wake_->episode_began();

    // A phone that can type over Bluetooth meanwhile needs no toast at once; and refused
    // sends come many a second, so toasts are spaced.
    if (host_->connected_phones_have_bt() && now - episode_start_ < bluetooth_toast_delay) return;
    // After a toast at second 10, a refusal at 14 stops here and one at 15 goes on, even in a new
    // episode.
    if (last_toast_ && now - *last_toast_ < refusal_toast_spacing) return;
    // Set before may_notify is asked, so a pass that shows no toast starts the spacing too.
    last_toast_ = now;

    host_->set_blocked_program(name.empty() ? std::nullopt : std::optional<std::string>(name));
    host_->set_notice(input_blocked_notice, now);
    if (host_->may_notify(input_blocked_notice)) {
        std::string title;
        if (name.empty()) {
            title = host_->translate("notify.blocked.title.front", {});
        } else {
            const std::vector<std::pair<std::string, std::string>> values{{"app", name}};
            title = host_->translate("notify.blocked.title", values);
        }
        host_->show_toast(Toast{.title = std::move(title),
                                .body = host_->translate("notify.blocked.body", {}),
                                .action = std::nullopt,
                                .tag = std::string(blocked_toast_tag),
                                .warning_picture = true});
    }
    host_->emit_changed();
}

void clear_input_refusal(RefusalHost& host) {
    host.clear_notice_of_kind(input_blocked_notice);
    host.set_blocked_app(std::nullopt);
    // So that the next episode may toast at once.
    host.forget_notice_time(input_blocked_notice);
    host.remove_toast(blocked_toast_tag);
    host.emit_changed();
}

void on_input_unblocked(RefusalHost& host) {
    if (!host.app_registered()) {
        host.emit_changed();
        return;
    }
    clear_input_refusal(host);
}

bool check_input_unblocked(RefusalHost& host, const platform::Foreground& foreground) {
    if (!host.app_registered()) return false;
    if (!host.has_blocked_app() || !foreground.has_foreground_window() || foreground.foreground_is_elevated())
        return false;
    clear_input_refusal(host);
    return true;
}

void watch_input_unblocked(std::stop_token stop, std::shared_ptr<RefusalHost> host,
                           std::shared_ptr<const platform::Foreground> foreground,
                           std::chrono::milliseconds interval, std::shared_ptr<UnblockWake> episodes) {
    std::mutex mutex;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        // Nothing to end: asleep until an episode begins. A record that came between this
        // look and the wait has told the wake already, so the wait returns at once.
        if (episodes && !host->has_blocked_app()) {
            // The wake may be left over from an episode already cleared, so the record is looked
            // at again instead of being assumed.
            if (!episodes->wait(stop)) return;
            continue;
        }
        {
            // Nothing else shares this mutex or notifies the condition variable; they only give a
            // sleep that a stop can cut short.
            std::unique_lock lock(mutex);
            // Returns early only when a stop is requested.
            if (wake.wait_for(lock, stop, interval, [] { return false; }) || stop.stop_requested())
                return;
        }
        (void)check_input_unblocked(*host, *foreground);
    }
}

}  // namespace mirevo
