#pragma once
// --install and --uninstall: the unpacked release archive installs itself for this user,
// without root, into the per-user layout (app/install/user_layout.hpp), and takes itself
// out again, keeping the user's data.
//
// Installing is safe to repeat and safe over an older version: the new tree is copied under
// a private name and moved in whole, the desktop's files are replaced one by one, `current`
// and the launcher are new links renamed over the old ones. A failure at any step before
// the switch of `current` leaves the earlier install as it was and working; every check
// that can fail without changing anything (the tree, the launcher's place) runs first.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/install/user_layout.hpp"

namespace mirevo::install {

// The desktop's names of the program: the desktop entry's file is "<id>.desktop", the
// metainfo "<id>.metainfo.xml", the icons "<id>.png" and "<id>.svg".
inline constexpr std::string_view desktop_id = "app.mirevo.desktop";

// Inside an install tree (and under $XDG_DATA_HOME for the per-user copies).
[[nodiscard]] std::filesystem::path desktop_entry_in(const std::filesystem::path& share);
[[nodiscard]] std::filesystem::path metainfo_in(const std::filesystem::path& share);
// The hicolor icon files of the program under `share`, relative to share/icons/hicolor.
[[nodiscard]] std::vector<std::filesystem::path> icons_in(const std::filesystem::path& share);

struct UserInstallOptions {
    // The autostart entry; removed at uninstall when it starts the per-user launcher.
    std::optional<std::filesystem::path> autostart_entry;
    // The update download folder: its partial downloads go at uninstall, and the folder with
    // them when nothing else is in it.
    std::optional<std::filesystem::path> update_downloads;
    // The device whose write access the install reports on.
    std::filesystem::path uinput = "/dev/uinput";
    // Runs a desktop tool (the icon cache, the desktop database) with these arguments, the
    // tool's name first; a tool that is missing or fails is no error. Empty: the tools are
    // looked up on PATH and run with their output dropped.
    std::function<void(const std::vector<std::string>&)> run_tool;
    // Test hook: asked after each step by its name ("copy", "place", "desktop", "current",
    // "launcher"); an error stops the install there as a failure of that step would.
    std::function<std::expected<void, std::string>(std::string_view step)> fail_after_step_for_tests;
};

// The desktop entry of the tree, with every Exec line starting `launcher` instead.
[[nodiscard]] std::string desktop_entry_for_launcher(std::string_view entry, const std::filesystem::path& launcher);

// Installs the release tree `tree` (the unpacked archive: bin/, share/, lib/) as `version`.
// On success the text for the user: one line of what was done, and, when the device is not
// writable, the two commands that make it so.
[[nodiscard]] std::expected<std::string, std::string> install_for_user(const std::filesystem::path& tree,
                                                                       std::string_view version,
                                                                       const UserLayout& layout,
                                                                       const UserInstallOptions& options);

// Copies the desktop entry (Exec at the launcher), the metainfo and the icons of an
// installed tree into $XDG_DATA_HOME, and refreshes the icon cache and the desktop
// database; each file is replaced atomically. Also what an update runs for its new version.
[[nodiscard]] std::expected<void, std::string> install_desktop_files(const std::filesystem::path& tree,
                                                                     const UserLayout& layout,
                                                                     const UserInstallOptions& options);

// Removes every installed version, `current`, the launcher (when it is ours), the desktop's
// copies, an autostart entry that starts the launcher and the partial update downloads.
// The user's data and settings stay.
// On success the line for the user.
[[nodiscard]] std::expected<std::string, std::string> uninstall_for_user(const UserLayout& layout,
                                                                         const UserInstallOptions& options);

}  // namespace mirevo::install
