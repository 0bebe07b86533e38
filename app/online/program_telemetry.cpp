/*
 * Gathers the endpoints, the install's id and its version facts into one settings value, wraps the
 * blocking POST in a function, and gives both, with the clock, to a new shared Telemetry.
 */
#include "app/online/program_telemetry.hpp"

#include "app/state/config.hpp"
#include "app/state/install_kind.hpp"

namespace mirevo::online {

std::shared_ptr<Telemetry> program_telemetry(const SettingsFiles& files, std::shared_ptr<platform::Clock> clock) {
    const config::Endpoints& endpoints = config::endpoints();
    // Asked once, so the install channel and the release channel derived from it describe the same
    // kind.
    const InstallKind kind = install_kind();
    TelemetrySettings settings{
        .capture_url = capture_url(endpoints.telemetry_host),
        .api_key = std::string(endpoints.telemetry_key),
        .distinct_id = load_telemetry_id(files.telemetry_id, new_telemetry_id),
        .off_marker = files.telemetry_off,
        .super_properties = telemetry_super_properties({.app_version = current_version(),
                                                        .install_channel = std::string(text(kind)),
                                                        .release_channel = std::string(text(release_channel(kind))),
                                                        .os_version = linux_os_version()}),
    };
    // The options are captured by value: each request uses the same time limit and CA file, and
    // the function can outlive this call.
    PostFunction post = [options = build_http_options()](std::string_view url, std::string_view content_type,
                                                         std::string_view body) {
        return post_blocking(options, url, content_type, body);
    };
    return std::make_shared<Telemetry>(std::move(settings), std::move(post), std::move(clock));
}

}  // namespace mirevo::online
