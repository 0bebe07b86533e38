/*
 * Builds a report event, wraps it in an envelope and makes the POST that carries it. build_event
 * joins the install's context with the moment's time, channel and breadcrumbs; envelope turns the
 * result into text; send_envelope parses the DSN, posts to the URL made from it and maps the
 * outcome to a ReportError. event_moment_now and build_post_function supply the live inputs, and
 * callers can pass others in their place.
 */
#include "app/online/report_event.hpp"

#include "app/state/config.hpp"
#include "app/state/install_kind.hpp"
#include "core/crypto/digest.hpp"
#include "platform/clock.hpp"

namespace mirevo::online {
namespace {

// A value that is not an object, a missing key and a value that is not a string all give an empty
// text instead of an exception.
std::string text_of(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

// By default dump throws on invalid UTF-8; the replace handler writes U+FFFD instead, so one bad
// byte does not stop a report. The -1 puts everything on one line, and line feeds inside strings
// come out escaped.
std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ReportContext report_context(const TelemetrySettings& telemetry) {
    return ReportContext{
        .app_version = text_of(telemetry.super_properties, "app_version"),
        .release_channel = text_of(telemetry.super_properties, "release_channel"),
        .os_version = text_of(telemetry.super_properties, "os_version"),
        .distinct_id = telemetry.distinct_id,
    };
}

std::optional<ReportDsn> parse_report_dsn(std::string_view dsn) {
    constexpr std::string_view scheme = "https://";
    if (!dsn.starts_with(scheme)) return std::nullopt;
    dsn.remove_prefix(scheme.size());
    // The split is at the first "@" and then at the first "/" after it: "k@h/7" gives "k", "h" and
    // "7". Only the separators are required, so a part may be empty.
    const auto at = dsn.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = dsn.substr(at + 1);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return ReportDsn{std::string(dsn.substr(0, at)), std::string(rest.substr(0, slash)),
                     std::string(rest.substr(slash + 1))};
}

std::string envelope_url(const ReportDsn& dsn) {
    return "https://" + dsn.host + "/api/" + dsn.project_id + "/envelope/?sentry_key=" + dsn.public_key +
           "&sentry_version=7&sentry_client=mirevo-desktop%2F1.0";
}

// 16 random bytes, two digits each.
std::string new_event_id() { return random_hex(16); }

EventMoment event_moment_now() {
    return EventMoment{
        .unix_seconds = platform::system_clock()->unix_now(),
        .install_channel = std::string(text(install_kind())),
        .breadcrumbs = process_recent_events()->entries(),
    };
}

nlohmann::json build_event(const ReportContext& context, std::string_view event_id, nlohmann::json tags,
                           nlohmann::json extra, const EventMoment& moment) {
    // Writing by key would turn a null into an object and throw on an array or a string, so tags
    // of another type pass through unchanged.
    if (tags.is_object()) tags["install_channel"] = moment.install_channel;
    // Made an array at once, so an empty log gives an empty list and not null.
    nlohmann::json crumbs = nlohmann::json::array();
    for (const RecentEvent& entry : moment.breadcrumbs) {
        crumbs.push_back({{"timestamp", entry.time}, {"category", "link"}, {"message", entry.message}});
    }
    return nlohmann::json{
        {"event_id", event_id},
        {"timestamp", moment.unix_seconds},
        {"platform", "native"},
        {"logger", "mirevo-desktop"},
        {"release", "mirevo-desktop@" + context.app_version},
        {"environment", context.release_channel},
        {"tags", std::move(tags)},
        {"extra", std::move(extra)},
        {"user", {{"id", context.distinct_id}}},
        {"contexts", {{"os", {{"name", "Linux"}, {"version", context.os_version}}}}},
        {"breadcrumbs", {{"values", std::move(crumbs)}}},
    };
}

std::string envelope(const nlohmann::json& event) {
    const auto field = [&](std::string_view key) -> std::optional<std::string> {
        if (!event.is_object()) return std::nullopt;
        const auto found = event.find(key);
        if (found == event.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    const nlohmann::json header{{"event_id", field("event_id").value_or("")}};
    const nlohmann::json item{{"type", field("type").value_or("event")}};
    // The order is fixed: envelope header, item header, payload. A line feed separates them, so
    // each part must stay on a single line, as compact ensures.
    return compact(header) + "\n" + compact(item) + "\n" + compact(event) + "\n";
}

std::expected<void, ReportError> send_envelope(std::string_view dsn, const nlohmann::json& event,
                                               const PostFunction& post) {
    // Parsing comes first, so a DSN that is empty or malformed ends here without a request.
    const std::optional<ReportDsn> parsed = parse_report_dsn(dsn);
    if (!parsed) return std::unexpected(ReportError{"no_dsn", std::string(report_no_dsn_message)});
    const auto result = post(envelope_url(*parsed), "application/x-sentry-envelope", envelope(event));
    // The HTTP client's own error text is dropped here; the user gets the fixed sentence.
    if (!result) return std::unexpected(ReportError{"no_connection", std::string(report_no_connection_message)});
    if (*result >= 200 && *result <= 299) return {};
    // This differs from the refusal below only in its code; the user reads the same sentence.
    // Redirects are not followed, so a 302 ends as "rejected".
    if (*result == 429) return std::unexpected(ReportError{"rate_limited", std::string(report_not_accepted_message)});
    return std::unexpected(ReportError{"rejected", std::string(report_not_accepted_message)});
}

std::string_view build_report_dsn() { return config::endpoints().report_dsn; }

PostFunction build_post_function() {
    return [options = build_http_options()](std::string_view url, std::string_view content_type,
                                            std::string_view body) {
        return post_blocking(options, url, content_type, body);
    };
}

}  // namespace mirevo::online
