/*
 * Reads the small key=value file that tells how a program tree was installed, and finds that tree
 * from the program's own path. A caller can pass the result of install_tree_of to
 * read_install_marker, which checks the file's size, loads it and leaves the meaning to
 * parse_install_marker. A tree without a marker is an ordinary answer, kept apart from a marker
 * that cannot be read or understood.
 */
#include "platform/install_marker.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/os_error.hpp"
#include "platform/text_lines.hpp"

namespace mirevo::platform {
namespace fs = std::filesystem;

namespace {
// Far above any real marker; a larger file is not one.
constexpr std::uintmax_t marker_size_limit = 4096;
}  // namespace

// Keys may come in any order, unknown ones are skipped, and a repeated kind or version takes its
// last value. Nothing is trimmed: "kind = package" has the key "kind " with a space, so the kind
// counts as missing.
std::expected<InstallMarker, std::string> parse_install_marker(std::string_view text) {
    std::optional<InstalledAs> kind;
    InstallMarker marker;
    for (std::string_view line : split_lines(text)) {
        if (line.empty() || line.front() == '#') continue;
        // Only the first '=' splits the line, so a value may itself contain one.
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) return std::unexpected("not a key=value line: " + std::string(line));
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        if (key == "kind") {
            if (value == "package") {
                kind = InstalledAs::package;
            } else if (value == "per-user") {
                kind = InstalledAs::per_user;
            } else {
                return std::unexpected("unknown install kind: " + std::string(value));
            }
        } else if (key == "version") {
            marker.version = value;
        } else if (key == "publisher" && !value.empty()) {
            marker.publisher = std::string(value);
        }
    }
    if (!kind) return std::unexpected(std::string("the install kind is missing"));
    if (marker.version.empty()) return std::unexpected(std::string("the version is missing"));
    marker.kind = *kind;
    return marker;
}

std::expected<std::optional<InstallMarker>, std::string> read_install_marker(const fs::path& tree) {
    const fs::path file = tree / std::string(install_marker_path);
    std::error_code error;
    const auto size = fs::file_size(file, error);
    // Only an absent file means "no marker"; other errors, such as a refused folder, are reported.
    if (error == std::errc::no_such_file_or_directory) return std::nullopt;
    if (error) return std::unexpected(file.string() + ": " + os_error_text(error));
    if (size > marker_size_limit) return std::unexpected(file.string() + ": not an install marker (too large)");
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(file.string() + ": could not be read");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto marker = parse_install_marker(text);
    if (!marker) return std::unexpected(file.string() + ": " + marker.error());
    return std::optional<InstallMarker>(std::move(*marker));
}

// Links are resolved first, so a link elsewhere still leads to the real tree: /opt/app/bin/tool
// gives /opt/app, while /opt/app/tool gives nothing.
std::optional<fs::path> install_tree_of(const fs::path& program) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(program, error);
    if (error || resolved.parent_path().filename() != "bin") return std::nullopt;
    return resolved.parent_path().parent_path();
}

}  // namespace mirevo::platform
