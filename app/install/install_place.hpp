#pragma once
// Where the running program was installed, decided once at start from what the build wrote
// into its install tree (platform/install_marker.hpp) and, for the per-user install, from
// the tree lying where --install puts it.
//
// The launcher is what starts this program from outside: the autostart entry's Exec and a
// restart after an update use it, never a versioned folder.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/install/user_layout.hpp"
#include "platform/install_marker.hpp"

namespace mirevo::install {

enum class InstallPlace : std::uint8_t {
    build_tree,        // no marker: a build tree, or a tree that `cmake --install` made by hand
    package,           // the Debian package (/usr)
    per_user,          // ~/.local/lib/mirevo-desktop/<version>, through ~/.local/bin/mirevo-desktop
    unpacked_archive,  // the release archive unpacked somewhere, not installed yet
};

// "build_tree", "package", "per_user", "unpacked_archive".
[[nodiscard]] std::string_view text(InstallPlace place) noexcept;

struct ProgramInstall {
    InstallPlace place = InstallPlace::build_tree;
    // The running program file, links resolved.
    std::filesystem::path program;
    // The install tree it lies in (the folder above its bin/); none for a build tree that
    // has no bin/.
    std::optional<std::filesystem::path> tree;
    // The package's program, the per-user launcher, else the program itself.
    std::filesystem::path launcher;
    // Per-user only: the installed version whose folder the program lies in.
    std::optional<std::string> version;
    bool operator==(const ProgramInstall&) const = default;
};

// The rule over given facts: the program's path, its tree's marker (none, or one that could
// not be read: a build tree) and the user's layout (none without a home).
[[nodiscard]] ProgramInstall locate_install(const std::filesystem::path& program,
                                            const std::optional<platform::InstallMarker>& marker,
                                            const std::optional<UserLayout>& layout);

// The install of any program file, by its tree's marker (a marker that cannot be read
// counts as none) and the layout.
[[nodiscard]] ProgramInstall install_of(const std::filesystem::path& program, const std::optional<UserLayout>& layout);

// This process's: its program path, its tree's marker and the user's layout from the
// environment. The program path's error text when it cannot be found.
[[nodiscard]] std::expected<ProgramInstall, std::string> this_program_install();

// Whether the start at sign-in of `named` (the program an autostart entry starts) may be
// taken over by the installed program `ours`: `named` is an absolute path that is gone (no
// program runs there), is a build tree, or lies in a versioned folder of the same per-user
// install. Another install's program, the package's or the per-user launcher, is the user's
// start for that install and stays, and so does a bare name (PATH finds it).
[[nodiscard]] bool may_take_over_autostart(const ProgramInstall& ours, const std::filesystem::path& named,
                                           const std::optional<UserLayout>& layout);

}  // namespace mirevo::install
