/*
 * Decides whether a URL stays below a base by parsing it twice with libcurl, once with the path as
 * written and once with dot segments resolved, and holding both against the parsed base. Raw bytes
 * are screened before the parser sees them. The path's segments are then percent-decoded one at a
 * time, to find names that an escape would hide from a plain comparison. A failed parse, of the
 * base too, gives false.
 */
#include "app/updates/release_url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace mirevo::updates {
namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

// The URL's parts as the parser reads them; none when it does not parse.
struct Parts {
    std::string scheme;
    std::string host;
    std::string port;
    std::string path;
    bool user_info = false;
    bool fragment = false;
};

// libcurl allocates the text, so it is copied and released with curl_free. A part the URL does not
// have comes back as none, like any other error.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// `as_is`: the path as written, dot segments kept.
std::optional<Parts> parse(std::string_view text, bool as_is) {
    Url url(curl_url());
    if (!url) return std::nullopt;
    const std::string copy(text);
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), as_is ? CURLU_PATH_AS_IS : 0U) != CURLUE_OK) {
        return std::nullopt;
    }
    Parts parts;
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    auto host = part(url.get(), CURLUPART_HOST);
    auto port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto path = part(url.get(), CURLUPART_PATH);
    if (!scheme || !host || !port || !path) return std::nullopt;
    parts.scheme = std::move(*scheme);
    parts.host = std::move(*host);
    parts.port = std::move(*port);
    parts.path = std::move(*path);
    parts.user_info = part(url.get(), CURLUPART_USER).has_value() || part(url.get(), CURLUPART_PASSWORD).has_value() ||
                      part(url.get(), CURLUPART_OPTIONS).has_value();
    parts.fragment = part(url.get(), CURLUPART_FRAGMENT).has_value();
    return parts;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A path segment as a server would decode it; none for a stray "%".
std::optional<std::string> decoded(std::string_view segment) {
    std::string out;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out += segment[i];
            continue;
        }
        // Two characters must follow the percent sign within the segment: in "%2" at index 0, 0 +
        // 2 >= 2 and the segment is refused, while "%2e" has size 3 and goes on.
        if (i + 2 >= segment.size()) return std::nullopt;
        const int high = hex_value(segment[i + 1]);
        const int low = hex_value(segment[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // For "%2e" this is 2 * 16 + 14 = 46, the dot.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// Every segment decodes to a plain name: not "." or "..", no slash, backslash or NUL in it.
bool plain_segments(std::string_view path) {
    std::size_t at = 0;
    // The bound includes path.size(), so the empty segment after a trailing slash is looked at
    // too. For "a/b" `at` goes 0, 2, 4 and stops there, as 4 > 3.
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const auto segment = decoded(path.substr(at, end - at));
        // The set of characters is given with its length, 3, because a plain literal would end at
        // the NUL and leave it out of the search.
        if (!segment || *segment == "." || *segment == ".." ||
            segment->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
            return false;
        }
        at = end + 1;
    }
    return true;
}

// Folds only A to Z and does not depend on the locale; hosts of different lengths are unequal.
bool same_host(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace

bool url_under_base(std::string_view url, std::string_view base) {
    // What the parser might take one way and a server another.
    if (std::ranges::any_of(url, [](char c) {
            // Refuses control characters and the space (up to 0x20), DEL and all non-ASCII bytes
            // (0x7f and up).
            const auto byte = static_cast<unsigned char>(c);
            return byte <= 0x20 || byte >= 0x7f || c == '\\' || c == '#';
        })) {
        return false;
    }
    const auto want = parse(base, false);
    // The two readings differ only in dot segments: for "/dl/a/../b" `written` keeps that path and
    // `resolved` has "/dl/b", so the equality test below fails.
    const auto written = parse(url, true);
    const auto resolved = parse(url, false);
    if (!want || !written || !resolved) return false;
    if (written->scheme != "https" || want->scheme != "https") return false;
    if (written->user_info || written->fragment) return false;
    if (!same_host(written->host, want->host) || written->port != want->port) return false;
    // substr(1) drops the leading slash, which would otherwise count as an empty first segment;
    // libcurl gives "/" even for a URL without a path, so there is a character to drop.
    if (!plain_segments(written->path.substr(1)) || written->path != resolved->path) return false;
    // A file below the base's folder, not the folder itself.
    return written->path.size() > want->path.size() && written->path.starts_with(want->path);
}

}  // namespace mirevo::updates
