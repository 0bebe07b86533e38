#pragma once
// Toasts and the notice limits.
//
// The callers decide what to say and when; this builds the toast from their texts, shows
// it unless toasts are off, withdraws a tagged one when its cause ends, and keeps the
// per-kind limit of one toast per 600 s that callers consult first (may_notify).
//
// Threads: every function here may be called from any thread at once. Each map is locked
// only for its one lookup or change; no lock is held while a toast is built or shown.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/server/guarded.hpp"
#include "platform/clock.hpp"
#include "platform/notifications.hpp"

namespace mirevo {

// A notice kind toasts at most once in this long.
inline constexpr std::chrono::seconds notice_repeat_limit{600};

// The notices with a limit or a tag (kind for may_notify, tag for remove_toast).
inline constexpr std::string_view notice_public = "public";
inline constexpr std::string_view toast_tag_public = "public";
inline constexpr std::string_view notice_input_blocked = "input_blocked";
inline constexpr std::string_view toast_tag_blocked = "blocked";
inline constexpr std::string_view notice_version_phone_older = "version_phone_older";
inline constexpr std::string_view notice_version_phone_newer = "version_phone_newer";

struct ToastSettings {
    // The marker "notifications-off": toasts are off while anything exists at this path.
    std::filesystem::path notifications_off;
    // "warning.png" in the app-data folder; none when setup could not write it.
    std::optional<std::filesystem::path> image;
};

// The toast's one button: its label and the URI it opens.
struct ToastAction {
    std::string label;
    std::string uri;
};

struct ToastNotice {
    // Names the toast so that a newer one replaces it and remove_toast withdraws it.
    std::optional<std::string> tag;
    // A warning that stays until the user dismisses it, with the warning picture.
    bool sticky = false;
};

using SteadyInstant = std::chrono::steady_clock::time_point;
// Notice kind -> the instant of the last toast of that kind that passed the limit.
using NoticeTimes = std::map<std::string, SteadyInstant, std::less<>>;
// Phone id -> the instant at which that phone's session ended.
using DisconnectTimes = std::map<std::string, SteadyInstant, std::less<>>;

// The toast part of App, handed to the toast operations as one argument.
struct Toasts {
    Toasts(ToastSettings settings, std::shared_ptr<platform::Notifier> notifier,
           std::shared_ptr<platform::Clock> clock);

    const ToastSettings settings;
    const std::shared_ptr<platform::Notifier> notifier;
    const std::shared_ptr<platform::Clock> clock;  // monotonic time of every instant below
    // When App was built. The relay shows no connection toast within 60 s of it.
    const SteadyInstant started_at;
    // Written by the server-event relay, read by the disconnect notice.
    Guarded<DisconnectTimes> disconnect_times;
    // Written by may_notify; kinds forgotten by the owners of the sticky notices.
    Guarded<NoticeTimes> notice_times;
};

// The toast as the notification service gets it. The picture (as a percent-encoded file
// URI) goes only with a sticky notice and only when the image was written.
[[nodiscard]] platform::Notification build_toast(const ToastSettings& settings, std::string title, std::string body,
                                                 std::optional<ToastAction> action, const ToastNotice& notice);

// Shows the toast unless the marker "notifications-off" exists, which is tested anew for
// every toast. Never reports a failure.
void show_toast(const Toasts& toasts, std::string title, std::string body, std::optional<ToastAction> action = {},
                const ToastNotice& notice = {});

// Withdraws the toast shown under `tag` by this run; nothing when there is none.
void remove_toast(const Toasts& toasts, std::string_view tag);

// True when a toast of this kind may be shown now: the kind has no recorded instant, or
// 600 whole seconds or more have passed since it. Records now when it answers true; a
// false leaves the record as it was.
[[nodiscard]] bool may_notify(const Toasts& toasts, std::string_view kind);

// Forgets the kind's instant, so that its next occurrence toasts at once.
void forget_notice_time(const Toasts& toasts, std::string_view kind);

// "file://" and the absolute path with every byte but the unreserved characters
// (A-Z a-z 0-9 - . _ ~) and "/" percent-encoded, so that "#", "%", "?" and blanks in a
// folder name keep their meaning as parts of the path.
[[nodiscard]] std::string file_uri(const std::filesystem::path& path);

}  // namespace mirevo
