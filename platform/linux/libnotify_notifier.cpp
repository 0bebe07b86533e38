// Notifications through libnotify, on a thread of their own ("mv-notify").
//
// libnotify keeps process-wide state without locks and makes blocking D-Bus calls, so one
// thread owns it: show and withdraw queue a job and return at once, and the thread runs
// the jobs in order. The thread runs its own GLib main context, made its thread default
// before libnotify creates its D-Bus proxy, so that the service's signals (a clicked
// action) arrive here too.
#include <libnotify/notify.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/linux/notifier_backends.hpp"
#include "platform/named_thread.hpp"

namespace mirevo::platform {
namespace {

// Untagged notifications with a button are kept alive so that a click still reaches its
// handler; the oldest is let go beyond this many.
constexpr std::size_t kept_untagged_limit = 8;

struct ActionData {
    std::function<void(const std::string&)> open_uri;
    std::string uri;
};

void on_action(NotifyNotification*, char*, gpointer user_data) {
    const auto* data = static_cast<const ActionData*>(user_data);
    if (data->open_uri) data->open_uri(data->uri);
}

void delete_action_data(gpointer user_data) { delete static_cast<ActionData*>(user_data); }

bool server_reads_body_markup() {
    GList* caps = notify_get_server_caps();
    bool found = false;
    for (GList* item = caps; item != nullptr; item = item->next) {
        if (std::string_view(static_cast<const char*>(item->data)) == "body-markup") found = true;
    }
    g_list_free_full(caps, g_free);
    return found;
}

class LibnotifyNotifier final : public Notifier {
public:
    explicit LibnotifyNotifier(NotifierOptions options)
        : options_(std::move(options)),
          context_(g_main_context_new()),
          loop_(g_main_loop_new(context_, FALSE)),
          thread_([this] { run(); }) {}

    ~LibnotifyNotifier() override {
        post([this] { g_main_loop_quit(loop_); });
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    void show(const Notification& notification) override {
        post([this, notification] { show_now(notification); });
    }

    void withdraw(std::string_view tag) override {
        post([this, tag = std::string(tag)] { withdraw_now(tag); });
    }

    void drain() override {
        std::mutex mutex;
        std::condition_variable done_changed;
        bool done = false;
        post([&] {
            std::lock_guard lock(mutex);
            done = true;
            done_changed.notify_one();
        });
        std::unique_lock lock(mutex);
        done_changed.wait(lock, [&] { return done; });
    }

private:
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(queue_mutex_);
            queue_.push_back(std::move(job));
        }
        // Each wake-up runs whatever is queued by then, so an extra one finds nothing.
        g_main_context_invoke(context_, &LibnotifyNotifier::run_queue, this);
    }

    static gboolean run_queue(gpointer self_pointer) {
        auto* self = static_cast<LibnotifyNotifier*>(self_pointer);
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lock(self->queue_mutex_);
            jobs.swap(self->queue_);
        }
        for (auto& job : jobs) job();
        return G_SOURCE_REMOVE;
    }

    void run() {
        prepare_named_thread("mv-notify");
        g_main_context_push_thread_default(context_);
        ready_ = notify_init(options_.app_id.c_str());
        g_main_loop_run(loop_);
        for (auto& [tag, notification] : shown_) g_object_unref(notification);
        shown_.clear();
        for (auto* notification : kept_) g_object_unref(notification);
        kept_.clear();
        if (ready_) notify_uninit();
        // Dropping libnotify's D-Bus proxy ends its signal subscriptions, whose clean-up GIO
        // runs as idle callbacks in this context: let them run before the context goes.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    }

    void show_now(const Notification& notification) {
        if (!ready_) return;
        const std::string body =
            server_reads_body_markup() ? notification_markup_escape(notification.body) : notification.body;
        NotifyNotification* shown = notify_notification_new(
            notification.title.c_str(), body.c_str(),
            notification.image_uri ? notification.image_uri->c_str() : nullptr);
        const auto earlier = notification.tag ? shown_.find(*notification.tag) : shown_.end();
        if (earlier != shown_.end()) {
            // Showing under the earlier id makes the service replace that notification.
            gint id = 0;
            g_object_get(earlier->second, "id", &id, nullptr);
            g_object_set(shown, "id", id, nullptr);
        }
        notify_notification_set_hint(shown, "desktop-entry", g_variant_new_string(options_.app_id.c_str()));
        if (notification.sticky) {
            notify_notification_set_urgency(shown, NOTIFY_URGENCY_CRITICAL);
            notify_notification_set_timeout(shown, NOTIFY_EXPIRES_NEVER);
        }
        if (notification.action) {
            notify_notification_add_action(shown, "open", notification.action->label.c_str(),
                                           NOTIFY_ACTION_CALLBACK(on_action),
                                           new ActionData{options_.open_uri, notification.action->uri},
                                           delete_action_data);
        }
        GError* error = nullptr;
        if (!notify_notification_show(shown, &error)) {
            // No service, or it refused: nothing is shown, and the earlier one stays known.
            g_clear_error(&error);
            g_object_unref(shown);
            return;
        }
        if (earlier != shown_.end()) {
            g_object_unref(earlier->second);
            earlier->second = shown;
        } else if (notification.tag) {
            shown_.emplace(*notification.tag, shown);
        } else if (notification.action) {
            kept_.push_back(shown);
            if (kept_.size() > kept_untagged_limit) {
                g_object_unref(kept_.front());
                kept_.pop_front();
            }
        } else {
            g_object_unref(shown);
        }
    }

    void withdraw_now(const std::string& tag) {
        const auto found = shown_.find(tag);
        if (found == shown_.end()) return;
        NotifyNotification* shown = found->second;
        shown_.erase(found);
        GError* error = nullptr;
        if (!notify_notification_close(shown, &error)) g_clear_error(&error);
        g_object_unref(shown);
    }

    const NotifierOptions options_;
    GMainContext* const context_;
    GMainLoop* const loop_;

    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;  // unbounded: toasts are few

    // Touched only on the notifier's thread.
    bool ready_ = false;
    std::map<std::string, NotifyNotification*, std::less<>> shown_;  // tag -> the shown one
    std::deque<NotifyNotification*> kept_;

    std::thread thread_;  // last: it starts running once everything above exists
};

}  // namespace

std::shared_ptr<Notifier> create_libnotify_notifier(NotifierOptions options) {
    return std::make_shared<LibnotifyNotifier>(std::move(options));
}

}  // namespace mirevo::platform
