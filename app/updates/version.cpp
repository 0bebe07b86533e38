/*
 * Turns version text into a Version and orders two versions. Parsing cuts the text from the right:
 * the build part is checked and dropped, then the pre-release is split into identifiers, and what
 * is left must be three numbers. The comparison leans on what parsing has checked, above all that
 * numeric identifiers carry no leading zeros. Nothing is kept between calls, and a refusal
 * anywhere comes back as an empty optional.
 */
#include "app/updates/version.hpp"

#include <algorithm>
#include <charconv>

namespace mirevo::updates {
namespace {

bool all_digits(std::string_view text) {
    // The empty check is needed because all_of is true for an empty range.
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A number without a leading zero (0 itself is fine) that fits in 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
    if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports a value past 64 bits as an error, so 18446744073709551616 is refused
    // instead of wrapping.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated, none empty, each of [0-9A-Za-z-]; `numeric_rule`: a purely numeric one has
// no leading zero (pre-release identifiers only).
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool numeric_rule) {
    std::vector<std::string> out;
    for (;;) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        // The empty check also catches stray dots: "rc." yields "rc", then an empty rest, and is
        // refused.
        if (part.empty() || !std::ranges::all_of(part, identifier_char)) return std::nullopt;
        if (numeric_rule && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
        out.emplace_back(part);
        if (dot == std::string_view::npos) return out;
        text.remove_prefix(dot + 1);
    }
}

// Digits are compared as text, so numeric identifiers may be longer than 64 bits. "9" is below
// "10" by length, and "10" below "12" by bytes.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_number = all_digits(a);
    const bool b_number = all_digits(b);
    if (a_number && b_number) {
        if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
        return a.compare(b) <=> 0;
    }
    if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    // The build part goes first because it may contain "-": in "1.2.0+a-b" the dash would
    // otherwise be taken for the start of a pre-release.
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        if (!identifiers(text.substr(plus + 1), false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    Version version;
    // Only the first dash separates; "1.0.0-x-y" has the single identifier "x-y".
    const auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        version.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    const auto first = text.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = text.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto major = number(text.substr(0, first));
    const auto minor = number(text.substr(first + 1, second - first - 1));
    const auto patch = number(text.substr(second + 1));
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto order = a.major <=> b.major; order != 0) return order;
    if (auto order = a.minor <=> b.minor; order != 0) return order;
    if (auto order = a.patch <=> b.patch; order != 0) return order;
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (auto order = compare_identifier(a.pre_release[i], b.pre_release[i]); order != 0) return order;
    }
    // The shared identifiers are equal here, so "1.0.0-rc" is below "1.0.0-rc.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

bool is_newer(std::string_view candidate, std::string_view running) {
    const auto a = parse_version(candidate);
    const auto b = parse_version(running);
    return a && b && compare(*a, *b) == std::strong_ordering::greater;
}

}  // namespace mirevo::updates
