#pragma once
// The update manifest: a JSON object with the release's "version", optional "notes" and
// "pub_date", "platforms" mapping each system (for example "linux-x86_64") to its download
// {"url", "signature", optional "length" in bytes}, and "protocol", the manifest protocol
// number, which this program requires to be the integer 3.
//
// Reading keeps apart what makes a manifest unreadable (a check error) from what makes a
// readable release unacceptable (a mismatch): the first is read_manifest's, the second
// accept_release's.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirevo::updates {

inline constexpr std::uint64_t manifest_protocol = 3;
// A manifest is a few hundred bytes; a longer answer is not one.
inline constexpr std::size_t manifest_max_bytes = 1024 * 1024;

// "https://" + host + "/dl/desktop/": every accepted download URL begins with it.
[[nodiscard]] std::string release_base(std::string_view download_host);
// The release base, "v3" and "/latest.json".
[[nodiscard]] std::string manifest_url(std::string_view download_host);

// This system's platform entry: "linux-" and the processor ("x86_64", "aarch64", ...).
[[nodiscard]] std::string_view this_platform() noexcept;

// A release of the manifest that is newer than the running version.
struct Release {
    std::string version;
    std::string url;
    std::string signature;  // the base64 of the minisign signature file
    std::optional<std::uint64_t> length;
    nlohmann::json manifest;  // the whole manifest
};

// What reading the manifest found: a newer release, or none.
using ManifestReading = std::expected<std::optional<Release>, std::string>;

// Reads the manifest's text. It is read as strictly as a phone's message (parse_message: no
// byte-order mark or NUL, at most 127 levels of nesting, so that keeping and copying it
// cannot run out of stack; its size is bounded by the request). An error (a short reason)
// when the text is not a JSON object,
// its "version" is missing or not a version, or a newer version lacks a usable entry for
// `platform` (an object with text "url" and "signature", and "length", when present, a
// non-negative integer). No release when the version is not newer than `running`.
[[nodiscard]] ManifestReading read_manifest(std::string_view text, std::string_view running, std::string_view platform);

// The release rules: the URL lies under the release base (url_under_base: the parsed URL's
// scheme, host, port and path, not its text), the manifest's "protocol" is the non-negative
// integer 3 (neither the text "3" nor the number 3.0), and a "length" is at most
// `download_cap`, the most this program downloads.
[[nodiscard]] bool accept_release(const Release& release, std::string_view download_host, std::uint64_t download_cap);

}  // namespace mirevo::updates
