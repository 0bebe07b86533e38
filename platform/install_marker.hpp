#pragma once
// What the build says of an install tree: a small file that only the Debian package and
// the per-user release archive carry, so that the program knows how it was installed from
// what its build wrote, not from where it happens to lie. A build tree, or a tree that
// `cmake --install` made by hand, has none.
//
//   <tree>/share/mirevo-desktop/installed-as, lines of key=value:
//     kind=package | kind=per-user
//     version=<the build's version>
//     publisher=<the package's maintainer>      (package only)
//
// Threads: reads files only; any thread, concurrently.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirevo::platform {

// Relative to the install tree (the prefix: /usr for the package).
inline constexpr std::string_view install_marker_path = "share/mirevo-desktop/installed-as";

enum class InstalledAs : std::uint8_t {
    package,   // the Debian package: the system's package manager installs and updates it
    per_user,  // the release archive, for `--install` into the user's home
};

struct InstallMarker {
    InstalledAs kind = InstalledAs::per_user;
    std::string version;
    std::optional<std::string> publisher;
    bool operator==(const InstallMarker&) const = default;
};

// The marker's text read back. An unknown key is ignored (a later build may add some); a
// missing or unknown kind, a missing version, a line without "=" are errors.
[[nodiscard]] std::expected<InstallMarker, std::string> parse_install_marker(std::string_view text);

// The marker of `tree`; none when the tree has none, an error when it exists but cannot be
// read or is not a marker.
[[nodiscard]] std::expected<std::optional<InstallMarker>, std::string> read_install_marker(
    const std::filesystem::path& tree);

// The install tree that a program file belongs to: the folder above its bin/ (links
// resolved), or none when the program does not lie in a bin/ folder.
[[nodiscard]] std::optional<std::filesystem::path> install_tree_of(const std::filesystem::path& program);

}  // namespace mirevo::platform
