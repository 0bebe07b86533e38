#pragma once
// Anonymous usage events for the capture service. `capture` completes an event with the
// install's id and the super-properties and queues it; one sender thread posts the queue one
// event at a time. The marker file "telemetry-off" switches everything off at once: it is
// looked at when an event is captured and again before each post, so events already queued
// when the user opts out are never sent.
//
// The queue holds at most `queue_limit` events; when it is full the oldest event is dropped
// to make room (a slow or unreachable service costs old events, never memory).
//
// A build without a capture host or project key has telemetry off: nothing is queued.
//
// Threads: every call from any thread, none of them waits for the network; `flush` waits at
// most 2 s. The session map and the queue have locks of their own that never nest.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/online/http.hpp"
#include "app/state/telemetry_sink.hpp"
#include "platform/clock.hpp"

namespace mirevo::online {

// How a request is sent: post_blocking, or a test's stand-in.
using PostFunction = std::function<std::expected<HttpStatus, std::string>(
    std::string_view url, std::string_view content_type, std::string_view body)>;

inline constexpr std::size_t telemetry_queue_limit = 500;
inline constexpr std::chrono::milliseconds telemetry_flush_limit{2000};

struct TelemetrySettings {
    std::string capture_url;  // "https://<host>/capture/"; empty: telemetry off
    std::string api_key;      // the project key; empty: telemetry off
    std::string distinct_id;  // the install's anonymous id
    std::filesystem::path off_marker;
    nlohmann::json super_properties = nlohmann::json::object();
    std::size_t queue_limit = telemetry_queue_limit;
    std::chrono::milliseconds flush_limit = telemetry_flush_limit;
};

// The fixed properties of every event.
struct TelemetryFacts {
    std::string app_version;      // current_version
    std::string install_channel;  // the install kind's text
    std::string release_channel;  // "production" or "test_lab"
    std::string os_version;       // "linux " and the kernel release
};
[[nodiscard]] nlohmann::json telemetry_super_properties(const TelemetryFacts& facts);

// "linux " followed by the kernel release from uname; "linux " when it cannot be read.
[[nodiscard]] std::string linux_os_version();

// "https://<host>/capture/"; empty for an empty host.
[[nodiscard]] std::string capture_url(std::string_view host);

// The capture body as sent: compact JSON, keys in byte order, with the event's properties
// laid over the super-properties (properties that are not an object are ignored). Text that is
// not UTF-8 is sent with U+FFFD in its place.
[[nodiscard]] std::string capture_body(const TelemetrySettings& settings, std::string_view event,
                                       const nlohmann::json& properties);

// A session's length as reported: under 60 s down to a multiple of 5 s, under 3600 s to a
// multiple of 60 s, beyond to a multiple of 600 s.
[[nodiscard]] std::int64_t rounded_session_duration(std::int64_t seconds);

// Adds "phone_distinct_id", "phone_os" and "phone_app_version", each only when not empty.
void add_phone_properties(nlohmann::json& properties, std::string_view os, std::string_view app_version,
                          std::string_view distinct_id);

class Telemetry final : public TelemetrySink {
public:
    // Starts the sender thread (unless telemetry is off in this build).
    Telemetry(TelemetrySettings settings, PostFunction post, std::shared_ptr<platform::Clock> clock);
    // Stops the sender: an idle one is joined; one inside a post ends after it by itself,
    // unwaited (a hanging service never holds up the program's exit). Queued events are dropped.
    ~Telemetry() override;
    Telemetry(const Telemetry&) = delete;
    Telemetry& operator=(const Telemetry&) = delete;

    void capture(std::string_view event, const nlohmann::json& properties) override;
    void start_session(std::string_view phone_id, std::string_view os, std::string_view app_version,
                       std::string_view distinct_id) override;
    void end_session(std::string_view phone_id, std::string_view reason) override;
    void end_all_sessions(std::string_view reason) override;
    void flush() override;

    [[nodiscard]] const TelemetrySettings& settings() const { return settings_; }
    // Events waiting for the sender (for tests).
    [[nodiscard]] std::size_t queued_events() const;

private:
    struct Queue;  // shared with the sender thread, which may outlive this object
    struct PhoneSession {
        std::chrono::steady_clock::time_point started;
        std::string os;
        std::string app_version;
        std::string distinct_id;
    };

    [[nodiscard]] bool enabled() const;

    const TelemetrySettings settings_;
    const std::shared_ptr<platform::Clock> clock_;
    const std::shared_ptr<Queue> queue_;

    std::mutex sessions_mutex_;
    std::map<std::string, PhoneSession, std::less<>> sessions_;
};

// Whether `marker` certainly does not exist; an error examining it counts as "it exists".
[[nodiscard]] bool telemetry_allowed(const std::filesystem::path& marker);

}  // namespace mirevo::online
