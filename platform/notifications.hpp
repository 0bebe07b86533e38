#pragma once
// Desktop notifications: the toasts of the program, shown by the desktop's notification
// service. The caller builds one Notification value; the notifier hands it to the
// service, keeps at most one shown notification per tag, and closes it again on request.
//
// Threads: show, withdraw and drain may be called from any thread at once. Neither show
// nor withdraw reports a failure: without a notification service nothing is shown, and
// that is not an error.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirevo::platform {

// The notification's one button: its label and the URI that a click opens.
struct NotificationAction {
    std::string label;
    std::string uri;
    bool operator==(const NotificationAction&) const = default;
};

struct Notification {
    std::string title;  // plain text
    std::string body;   // plain text; escaped by the notifier where the service reads markup
    std::optional<NotificationAction> action;
    // A tagged notification replaces the one shown earlier under the same tag, and
    // withdraw(tag) closes it.
    std::optional<std::string> tag;
    // A warning that stays on screen until the user dismisses it.
    bool sticky = false;
    // The picture beside the text as a file URI ("file:///…", percent-encoded).
    std::optional<std::string> image_uri;
    bool operator==(const Notification&) const = default;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    // Hands the notification to the service; returns without waiting for it.
    virtual void show(const Notification& notification) = 0;
    // Closes the notification that this process showed under `tag`; nothing when none is
    // known. Notifications of an earlier run are not reached.
    virtual void withdraw(std::string_view tag) = 0;
    // Returns once every show and withdraw asked for before the call has been handed to
    // the service (or dropped). For tests, and for a clean end of the program.
    virtual void drain() = 0;
};

struct NotifierOptions {
    // The application id under which the notifications appear ("app.mirevo.desktop").
    std::string app_id;
    // Called with the action's URI when the user clicks the button; on the notifier's own
    // thread. Empty: clicks do nothing.
    std::function<void(const std::string& uri)> open_uri;
};

// The desktop's notification service (org.freedesktop.Notifications) where the build has
// it, else a stand-in that shows nothing.
[[nodiscard]] std::shared_ptr<Notifier> create_notifier(NotifierOptions options);

// The body as notification markup: "&", "<" and ">" become entities, nothing else changes.
[[nodiscard]] std::string notification_markup_escape(std::string_view text);

}  // namespace mirevo::platform
