/*
 * Builds JSON usage events and passes them to a queue that one sender thread empties by posting.
 * `capture` checks the settings and the marker file, builds the body on the caller's thread and
 * pushes it; `Queue::run` takes it out, looks at the marker again and posts. The session calls
 * keep a start instant for each phone and turn it into a rounded duration, which leaves through
 * `capture` too. Flushes travel in the same queue, so their answer follows whatever stood before
 * them. The sender's function shares ownership of the queue and can finish a post after the
 * Telemetry object is gone.
 */
#include "app/online/telemetry.hpp"

#include <sys/utsname.h>

#include <condition_variable>
#include <deque>
#include <iostream>
#include <thread>
#include <variant>
#include <vector>

#include "app/online/sender_thread.hpp"
#include "app/state/settings_files.hpp"

namespace mirevo::online {
namespace {

// Shared by the caller of `flush` and the sender, so that a caller whose wait ran out can leave
// while the sender still has a reply to answer.
struct FlushReply {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
};

// A body ready to post, or a flush to answer once everything before it was handled.
using Message = std::variant<std::string, std::shared_ptr<FlushReply>>;

}  // namespace

// `mutex` guards `messages`, `events`, `closed` and `posting`; the const fields are read without
// it.
struct Telemetry::Queue {
    Queue(std::filesystem::path marker, std::string url, PostFunction post, std::size_t limit)
        : off_marker(std::move(marker)), url(std::move(url)), post(std::move(post)), limit(limit) {}

    const std::filesystem::path off_marker;
    const std::string url;
    const PostFunction post;
    const std::size_t limit;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Message> messages;
    // The bodies in `messages`, counted apart because flushes stand in the same deque and must not
    // use up `limit`.
    std::size_t events = 0;
    bool closed = false;
    // True from taking a body until its post has returned. It is set under the same lock as the
    // removal, so `close` cannot take a sender that already holds a body for an idle one.
    bool posting = false;
    std::thread sender;

    // Queues a body; at the limit the oldest body waiting goes first.
    void push_event(std::string body) {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            if (events >= limit) {
                // The front may be a flush, which must stay. With a limit of 2 and [flush, A, B]
                // waiting, pushing C erases A and leaves [flush, B, C], with `events` back at 2.
                const auto oldest = std::ranges::find_if(
                    messages, [](const Message& message) { return std::holds_alternative<std::string>(message); });
                if (oldest != messages.end()) {
                    messages.erase(oldest);
                    --events;
                }
            }
            messages.emplace_back(std::move(body));
            ++events;
        }
        changed.notify_one();
    }

    // False once closed, so that the caller does not wait for an answer that nobody would give.
    bool push_flush(const std::shared_ptr<FlushReply>& reply) {
        {
            std::lock_guard lock(mutex);
            if (closed) return false;
            messages.emplace_back(reply);
        }
        changed.notify_one();
        return true;
    }

    // Stops the sender: an idle one is joined (it ends at once), one inside a post is left to
    // end by itself, so that a hanging service never holds up the caller.
    void close() {
        bool idle = false;
        {
            std::lock_guard lock(mutex);
            closed = true;
            // Waiting flushes go too, unanswered; their callers leave when their own time limit
            // ends.
            messages.clear();
            events = 0;
            // Read under the lock that sets `closed`: a sender not posting now will see `closed`
            // before it can take another body.
            idle = !posting;
        }
        changed.notify_all();
        release_sender(sender, idle);
    }

    void run() {
        for (;;) {
            Message message;
            {
                std::unique_lock lock(mutex);
                // The condition is tested before sleeping and after each wake-up, so a message
                // pushed before the thread got here is not missed.
                changed.wait(lock, [&] { return closed || !messages.empty(); });
                // Closing wins over anything still queued.
                if (closed) return;
                message = std::move(messages.front());
                messages.pop_front();
                if (std::holds_alternative<std::string>(message)) {
                    --events;
                    posting = true;
                }
            }
            // The queue's lock is free during the post, so other threads go on queueing while a
            // request hangs.
            if (auto* body = std::get_if<std::string>(&message)) {
                // Looked at again here: an opt-out made while events wait stops them too.
                if (telemetry_allowed(off_marker)) (void)post(url, "application/json", *body);
                std::lock_guard lock(mutex);
                posting = false;
            } else {
                const auto& reply = std::get<std::shared_ptr<FlushReply>>(message);
                {
                    std::lock_guard lock(reply->mutex);
                    // Set under the reply's lock, so the change cannot fall between a waiter's
                    // test of `done` and its going to sleep.
                    reply->done = true;
                }
                reply->done_changed.notify_all();
            }
        }
    }
};

bool telemetry_allowed(const std::filesystem::path& marker) {
    const auto exists = path_exists(marker);
    return exists.has_value() && !*exists;
}

std::string linux_os_version() {
    struct utsname names {};
    if (::uname(&names) != 0) return "linux ";
    return "linux " + std::string(names.release);
}

std::string capture_url(std::string_view host) {
    if (host.empty()) return {};
    return "https://" + std::string(host) + "/capture/";
}

nlohmann::json telemetry_super_properties(const TelemetryFacts& facts) {
    return nlohmann::json{
        {"platform", "desktop_linux"},
        {"app_version", facts.app_version},
        {"install_channel", facts.install_channel},
        {"release_channel", facts.release_channel},
        {"os_version", facts.os_version},
        {"$lib", "mirevo-desktop"},
        {"$process_person_profile", false},
    };
}

std::string capture_body(const TelemetrySettings& settings, std::string_view event, const nlohmann::json& properties) {
    // A copy, since the settings serve every later event as well.
    nlohmann::json merged = settings.super_properties.is_object() ? settings.super_properties : nlohmann::json::object();
    if (properties.is_object()) {
        // An event's own value replaces a super-property of the same key: an event with "platform"
        // set to "x" is sent with "x".
        for (const auto& [key, value] : properties.items()) merged[key] = value;
    }
    const nlohmann::json body{
        {"api_key", settings.api_key},
        {"distinct_id", settings.distinct_id},
        {"event", event},
        {"properties", std::move(merged)},
    };
    // With the default handler `dump` throws on text that is not UTF-8, and `capture` would then
    // drop the whole event.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Examples: 47 gives 45, 200 gives 180 and 4000 gives 3600; a negative length gives 0.
std::int64_t rounded_session_duration(std::int64_t seconds) {
    if (seconds < 0) return 0;
    if (seconds < 60) return seconds - seconds % 5;
    if (seconds < 3600) return seconds - seconds % 60;
    return seconds - seconds % 600;
}

void add_phone_properties(nlohmann::json& properties, std::string_view os, std::string_view app_version,
                          std::string_view distinct_id) {
    if (!distinct_id.empty()) properties["phone_distinct_id"] = distinct_id;
    if (!os.empty()) properties["phone_os"] = os;
    if (!app_version.empty()) properties["phone_app_version"] = app_version;
}

// `queue_` is built from `settings_`, so `settings_` must stay declared before it. A queue limit
// of 0 is raised to 1, which leaves room for the newest event.
Telemetry::Telemetry(TelemetrySettings settings, PostFunction post, std::shared_ptr<platform::Clock> clock)
    : settings_(std::move(settings)),
      clock_(std::move(clock)),
      queue_(std::make_shared<Queue>(settings_.off_marker, settings_.capture_url, std::move(post),
                                     std::max<std::size_t>(1, settings_.queue_limit))) {
    if (!enabled()) return;
    // Without its thread telemetry sends nothing; the program goes on.
    if (!start_sender(queue_->sender, "mv-telemetry", [queue = queue_] { queue->run(); })) queue_->close();
}

Telemetry::~Telemetry() { queue_->close(); }

bool Telemetry::enabled() const { return !settings_.capture_url.empty() && !settings_.api_key.empty(); }

void Telemetry::capture(std::string_view event, const nlohmann::json& properties) {
    if (!enabled() || !telemetry_allowed(settings_.off_marker)) return;
    try {
        queue_->push_event(capture_body(settings_, event, properties));
    } catch (const std::exception&) {
        // An event that cannot be built or queued (no memory) is dropped.
    }
}

void Telemetry::start_session(std::string_view phone_id, std::string_view os, std::string_view app_version,
                              std::string_view distinct_id) {
    std::lock_guard lock(sessions_mutex_);
    // A second start for the same phone replaces the first, which then gets no end event.
    sessions_.insert_or_assign(std::string(phone_id),
                               PhoneSession{clock_->steady_now(), std::string(os), std::string(app_version),
                                            std::string(distinct_id)});
}

void Telemetry::end_session(std::string_view phone_id, std::string_view reason) {
    PhoneSession session;
    {
        // The session is moved out under the lock and reported after it, so the marker check and
        // the queue's lock come with the session lock released. A second end for the same phone
        // finds nothing and sends nothing.
        std::lock_guard lock(sessions_mutex_);
        const auto found = sessions_.find(phone_id);
        if (found == sessions_.end()) return;
        session = std::move(found->second);
        sessions_.erase(found);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_->steady_now() - session.started);
    nlohmann::json properties{{"reason", reason}, {"duration", rounded_session_duration(elapsed.count())}};
    add_phone_properties(properties, session.os, session.app_version, session.distinct_id);
    capture("desktop_session_end", properties);
}

void Telemetry::end_all_sessions(std::string_view reason) {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(sessions_mutex_);
        // The ids are copied first because `end_session` takes this same lock and erases from the
        // map. A session that another thread ends in between is skipped there.
        for (const auto& [id, session] : sessions_) ids.push_back(id);
    }
    for (const auto& id : ids) end_session(id, reason);
}

// Waits until the sender reaches this flush or the limit passes. An answer means that the earlier
// events were handled, not that the service accepted them: the result of a post is ignored.
void Telemetry::flush() {
    if (!enabled()) return;
    const auto reply = std::make_shared<FlushReply>();
    if (!queue_->push_flush(reply)) return;
    std::unique_lock lock(reply->mutex);
    reply->done_changed.wait_for(lock, settings_.flush_limit, [&] { return reply->done; });
}

std::size_t Telemetry::queued_events() const {
    std::lock_guard lock(queue_->mutex);
    // A body that the sender has already taken is no longer counted.
    return queue_->events;
}

}  // namespace mirevo::online
