#pragma once
// The per-user install's folders, and the few changes that may be made to them.
//
//   ~/.local/lib/mirevo-desktop/<version>/   one install tree per version (bin/, share/, lib/)
//   ~/.local/lib/mirevo-desktop/current      a symlink to "<version>", replaced atomically
//   ~/.local/bin/mirevo-desktop              a symlink through current to the program
//   $XDG_DATA_HOME/applications, icons/hicolor, metainfo   the desktop's copies (Exec: the launcher)
//
// The user's data (pairings, settings) lives in $XDG_DATA_HOME/app.mirevo.desktop and the
// sealing key under $XDG_CONFIG_HOME: nothing here ever touches them.
//
// Every change leaves a working install when it fails part-way: a version folder is
// filled under a private name and renamed into place whole, and `current` and the launcher
// are new links renamed over the old ones. Nothing is kept in memory; any thread, though
// two installs at once end with whichever renamed last.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevo::install {

// The program's name: the folder under ~/.local/lib, the launcher and the program file.
inline constexpr std::string_view program_name = "mirevo-desktop";
inline constexpr std::string_view current_link_name = "current";
// What the launcher holds, relative to ~/.local/bin, where that folder is no link.
inline constexpr std::string_view launcher_target = "../lib/mirevo-desktop/current/bin/mirevo-desktop";

class UserLayout {
public:
    // `home` and `data_home` absolute; see user_layout() for where they come from.
    UserLayout(std::filesystem::path home, std::filesystem::path data_home);

    [[nodiscard]] const std::filesystem::path& home() const { return home_; }
    // $XDG_DATA_HOME, or ~/.local/share.
    [[nodiscard]] const std::filesystem::path& data_home() const { return data_home_; }
    // ~/.local/lib/mirevo-desktop
    [[nodiscard]] std::filesystem::path root() const;
    // ~/.local/lib/mirevo-desktop/<version>
    [[nodiscard]] std::filesystem::path version_folder(std::string_view version) const;
    // ~/.local/lib/mirevo-desktop/current
    [[nodiscard]] std::filesystem::path current_link() const;
    // ~/.local/bin
    [[nodiscard]] std::filesystem::path bin_folder() const;
    // ~/.local/bin/mirevo-desktop
    [[nodiscard]] std::filesystem::path launcher() const;

private:
    std::filesystem::path home_;
    std::filesystem::path data_home_;
};

// <tree>/bin/mirevo-desktop: the program inside an install tree (a version folder).
[[nodiscard]] std::filesystem::path program_in(const std::filesystem::path& tree);
// <tree>/lib/mirevo-desktop/mirevo-windows: the windows' program that the program starts at
// its first show, in the program's private library folder (under /usr for the package; a
// build tree has it at the same place below its top).
inline constexpr std::string_view windows_program_file = "mirevo-windows";
[[nodiscard]] std::filesystem::path windows_program_in(const std::filesystem::path& tree);

// The layout of the user whose HOME this is. An empty or relative HOME is an error (there is
// no home to install in); an empty or relative XDG_DATA_HOME is ignored, as the XDG rules ask.
[[nodiscard]] std::expected<UserLayout, std::string> user_layout(std::optional<std::string_view> home,
                                                                 std::optional<std::string_view> xdg_data_home);
// The same, from this process's environment.
[[nodiscard]] std::expected<UserLayout, std::string> default_user_layout();

// Whether `name` may name a version folder: a semantic version ("1.2.0", "1.2.0-beta.1",
// "1.2.0+build.5"). Anything else ("current", ".staging-…", "../x", "") is not one.
[[nodiscard]] bool is_version_name(std::string_view name);

// The version that `current` points at; none when there is no `current`. An error when
// `current` is something else (not a link, or a link to anything but a version folder's
// name).
[[nodiscard]] std::expected<std::optional<std::string>, std::string> current_version(const UserLayout& layout);

// Every installed version: the folders under the root whose name is a version and that
// hold the program. In byte order of their names (not by precedence). No root: none.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> installed_versions(const UserLayout& layout);

// The version whose folder holds `program` (the running program's path, with its links
// resolved), or none when the program lies elsewhere (a build tree, the package, an
// unpacked archive).
[[nodiscard]] std::optional<std::string> installed_version_of(const UserLayout& layout,
                                                              const std::filesystem::path& program);

// A new, empty, private folder under the root (created if needed), named so that no
// listing takes it for a version: fill it, then hand it to place_version().
[[nodiscard]] std::expected<std::filesystem::path, std::string> make_staging_folder(const UserLayout& layout);

// Moves a filled staging folder into place as `version` (it must hold the program). When
// that version is installed already, the two folders are swapped atomically and the old
// one removed; where the file system cannot swap, the old one is moved aside first and
// put back if the move fails. On failure the staging folder is left for the caller to
// remove, and any earlier folder of that version is where it was.
[[nodiscard]] std::expected<void, std::string> place_version(const UserLayout& layout,
                                                             const std::filesystem::path& staging,
                                                             std::string_view version);

// Points `current` at an installed version: a new link beside it, renamed over the old one.
// The version's folder must hold the program.
[[nodiscard]] std::expected<void, std::string> switch_current(const UserLayout& layout, std::string_view version);

// What the launcher holds for this layout: the program through `current`, relative to the
// folder that ~/.local/bin really is. A link's relative target is resolved from the folder
// the link lies in, links resolved, so where ~/.local/bin is itself a link (as dotfile
// managers make it) launcher_target would dangle. launcher_target where nothing is linked.
[[nodiscard]] std::string launcher_target_for(const UserLayout& layout);

// Makes ~/.local/bin/mirevo-desktop the link through `current` (creating ~/.local/bin when
// it is missing). A file there that is not a link is not ours: it is left alone and named
// in the error.
[[nodiscard]] std::expected<void, std::string> write_launcher(const UserLayout& layout);

// Whether the launcher is our link: it holds launcher_target, launcher_target_for(layout)
// or the absolute path of the program through `current`.
[[nodiscard]] bool launcher_is_ours(const UserLayout& layout);

// Removes one version's folder; the version that `current` points at is refused.
[[nodiscard]] std::expected<void, std::string> remove_version(const UserLayout& layout, std::string_view version);

}  // namespace mirevo::install
