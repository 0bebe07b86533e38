#pragma once
// The program's own HTTP requests to outside services: telemetry capture, report envelopes,
// the update manifest and the update download. One blocking call per request, through
// libcurl, on the caller's thread (never call it on the event loop).
//
// Every request:
// - is HTTPS only: another scheme fails before any connection is made;
// - verifies the server's certificate and host name, always (there is no switch that turns
//   this off; tests and test builds add their own CA with `extra_ca_file`);
// - follows no redirect: a 3xx is a status like any other;
// - opens a connection of its own and closes it at the end (no reuse between requests);
// - takes a proxy only from the usual environment variables (https_proxy, all_proxy,
//   no_proxy), as libcurl reads them;
// - is bounded by `timeout` as a whole (connection, TLS, sending, the answer).
//
// A failed request is an error text (the HTTP client's wording, not meant for users); an
// answer is its status, whatever the status is.
//
// Threads: any thread but the event loop; calls are independent of each other.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirevo::online {

// Sent with every request: "mirevo-desktop/" and this build's version.
[[nodiscard]] std::string_view user_agent();

struct HttpOptions {
    // A PEM file of CA certificates trusted besides the system's; empty: the system's only.
    // Set by tests and by test builds, never by a release build.
    std::filesystem::path extra_ca_file{};
    // The limit of the whole request.
    std::chrono::milliseconds timeout{std::chrono::seconds(20)};
};

// This build's options: the 20 s limit and, in a test build that names one, its CA file.
[[nodiscard]] HttpOptions build_http_options();

using HttpStatus = std::uint16_t;

// POSTs `body` with the one extra header "Content-Type: <content_type>" and gives the status
// from the answer's head; the answer's body is neither read nor kept. A content type holding
// a control character is refused before anything is sent.
[[nodiscard]] std::expected<HttpStatus, std::string> post_blocking(std::string_view url,
                                                                   std::string_view content_type,
                                                                   std::string_view body);
[[nodiscard]] std::expected<HttpStatus, std::string> post_blocking(const HttpOptions& options, std::string_view url,
                                                                   std::string_view content_type,
                                                                   std::string_view body);

struct HttpResponse {
    HttpStatus status = 0;
    std::string body{};  // empty unless the status is 2xx
    bool operator==(const HttpResponse&) const = default;
};

// GETs `url`. A 2xx answer comes with its body; a body longer than `max_body` bytes is an
// error ("the body is longer than N bytes"). Any other status comes without its body.
[[nodiscard]] std::expected<HttpResponse, std::string> get_blocking(const HttpOptions& options, std::string_view url,
                                                                    std::size_t max_body);

struct DownloadLimits {
    // A body longer than this fails (too_long), whether the server announced the length or not.
    std::uint64_t max_bytes = 0;
    // No byte received for this long fails (stalled). `options.timeout` bounds the whole.
    std::chrono::milliseconds stall_limit{std::chrono::seconds(60)};
};

struct DownloadError {
    enum class Kind {
        status,    // the answer was not 2xx (`status` holds it); nothing was written
        too_long,  // the body passed max_bytes
        stalled,   // no byte for the stall limit
        failed,    // the request itself failed (connection, TLS, time limit, writing the file)
    };
    Kind kind = Kind::failed;
    HttpStatus status = 0;
    std::string message{};
};

// GETs `url` and writes the body of a 2xx answer to `fd` from its current offset. Gives the
// number of bytes written. On an error some bytes may have been written: the caller, who owns
// the file, removes it.
[[nodiscard]] std::expected<std::uint64_t, DownloadError> download_blocking(const HttpOptions& options,
                                                                            std::string_view url, int fd,
                                                                            const DownloadLimits& limits);

}  // namespace mirevo::online
