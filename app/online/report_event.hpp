#pragma once
// The report event that problem and crash reports share, its envelope, and the one POST that
// sends it to the error-report service named by the build's report DSN.
//
// Threads: any thread but the event loop (send_envelope blocks for the request).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/online/telemetry.hpp"  // PostFunction
#include "app/state/recent_events.hpp"

namespace mirevo::online {

// What every report says about this install; a snapshot.
struct ReportContext {
    std::string app_version;
    std::string release_channel;
    std::string os_version;
    std::string distinct_id;
    bool operator==(const ReportContext&) const = default;
};

// The context of a telemetry configuration (its super-properties and id; empty when missing).
[[nodiscard]] ReportContext report_context(const TelemetrySettings& telemetry);

struct ReportError {
    std::optional<std::string> code;  // "no_dsn", "no_connection", "rate_limited", "rejected"
    std::string message;              // an English sentence shown to the user as it stands
    bool operator==(const ReportError&) const = default;
};

inline constexpr std::string_view report_no_dsn_message = "This build does not send reports.";
inline constexpr std::string_view report_no_connection_message =
    "No connection to send the report. Check the internet and try again.";
inline constexpr std::string_view report_not_accepted_message = "The report was not accepted. Try again later.";

// The parts of "https://<public key>@<host>/<project id>".
struct ReportDsn {
    std::string public_key;
    std::string host;
    std::string project_id;
    bool operator==(const ReportDsn&) const = default;
};
// None when the text does not begin with "https://" or lacks the "@" or the "/".
[[nodiscard]] std::optional<ReportDsn> parse_report_dsn(std::string_view dsn);

// "https://<host>/api/<project id>/envelope/?sentry_key=<key>&sentry_version=7&sentry_client=mirevo-desktop%2F1.0"
[[nodiscard]] std::string envelope_url(const ReportDsn& dsn);

// 32 lower-case hex digits from the system's random source.
[[nodiscard]] std::string new_event_id();

// What build_event reads of the moment it is called.
struct EventMoment {
    std::uint64_t unix_seconds = 0;
    std::string install_channel;           // the install kind's text, asked anew for each event
    std::vector<RecentEvent> breadcrumbs;  // the recent-events log, oldest first
};
// The moment now: the system clock, install_kind() and the program's recent-events log.
[[nodiscard]] EventMoment event_moment_now();

// The report event: keys in byte order; "install_channel" added to the tags when they are an
// object; the recent-events lines as breadcrumbs; "contexts" {"os": {"name": "Linux", ...}}.
[[nodiscard]] nlohmann::json build_event(const ReportContext& context, std::string_view event_id,
                                         nlohmann::json tags, nlohmann::json extra, const EventMoment& moment);

// The three lines: {"event_id"}, {"type"} and the event, each compact and ended by a line feed.
[[nodiscard]] std::string envelope(const nlohmann::json& event);

// POSTs the envelope to the DSN's endpoint. 2xx is success; 429 "rate_limited", another
// status "rejected", no answer "no_connection"; a DSN that does not parse gives "no_dsn"
// without a request. Nothing is retried.
[[nodiscard]] std::expected<void, ReportError> send_envelope(std::string_view dsn, const nlohmann::json& event,
                                                             const PostFunction& post);

// The build's report DSN (empty: reports off) and requests through the HTTP helper.
[[nodiscard]] std::string_view build_report_dsn();
[[nodiscard]] PostFunction build_post_function();

}  // namespace mirevo::online
