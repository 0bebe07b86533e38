#pragma once
// What an install or an update that was cut short leaves behind: a release being unpacked
// or copied (".staging-*" under ~/.local/lib/mirevo-desktop, up to a whole version) and an
// update being downloaded ("*.part" in the download folder, up to the download's limit).
// Each is removed by its owner when the step ends, but a quit, a logout or a power cut ends
// the process first; the next start, which alone runs them (the single instance), and
// --uninstall take them away.
//
// Threads: any but the event loop; removing a staging folder walks a whole tree.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "app/install/user_layout.hpp"

namespace mirevo::install {

// "$XDG_CACHE_HOME/app.mirevo.desktop/updates", XDG_CACHE_HOME defaulting to $HOME/.cache (a
// relative or empty XDG_CACHE_HOME is ignored); without either, a folder of this user's in
// the temporary folder.
[[nodiscard]] std::filesystem::path update_download_folder(std::optional<std::string_view> xdg_cache_home,
                                                           std::optional<std::string_view> home);
// The same, from this process's environment.
[[nodiscard]] std::filesystem::path default_update_download_folder();

// Removes the staging folders under the layout's root and the partial downloads in
// `downloads` (entries only: a link by such a name is removed as the link, never followed).
// What was removed, for the log; what cannot be removed is left for the next time.
std::vector<std::filesystem::path> remove_leftovers(const UserLayout& layout, const std::filesystem::path& downloads);

}  // namespace mirevo::install
