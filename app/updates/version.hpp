#pragma once
// Release versions as the update manifest writes them: semantic versions
// ("MAJOR.MINOR.PATCH", an optional "-" pre-release and an optional "+" build part), ordered
// by semantic-version precedence. A text that is not such a version is refused, never
// guessed at: "1.2", "v1.2.0", "01.2.0" and "1.2.0-" are not versions.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevo::updates {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // The dot-separated identifiers after "-"; empty for a release.
    std::vector<std::string> pre_release;
    // The build part takes no part in the order.
};

[[nodiscard]] std::optional<Version> parse_version(std::string_view text);

// Precedence: the three numbers, then a release above any of its pre-releases, then the
// pre-release identifiers one by one (numbers below words, numbers by value, words by their
// bytes, and a shorter list below a longer one that begins with it).
[[nodiscard]] std::strong_ordering compare(const Version& a, const Version& b);

// Whether `candidate` is a version newer than `running`; false when either is not a version.
[[nodiscard]] bool is_newer(std::string_view candidate, std::string_view running);

}  // namespace mirevo::updates
