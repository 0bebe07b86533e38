#pragma once
// Whether a download URL lies under the release base, judged on the URL as the HTTP client
// reads it, not on its text: a text that begins with the base can still name another path
// once dot segments are resolved ("https://<host>/dl/desktop/../../elsewhere").
//
// The URL is parsed with libcurl's URL parser, which the download then uses. It must be
// https, name the base's host (ASCII case aside) and port (443 when neither gives one), carry
// no user name, password or fragment, and have a path that begins with the base's path and
// goes on to a file below it. Any dot segment is refused, plain or percent-encoded ("%2e"),
// and so is a segment that hides a slash or a backslash ("%2f", "%5c"), a backslash or a
// space anywhere, and a percent sign that does not start an escape: what a server might
// decode differently from the parser is never let through.
#include <string_view>

namespace mirevo::updates {

// `base` is a release base ("https://host[:port]/dl/desktop/").
[[nodiscard]] bool url_under_base(std::string_view url, std::string_view base);

}  // namespace mirevo::updates
