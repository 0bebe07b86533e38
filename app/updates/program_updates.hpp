#pragma once
// The program's update state, made from the build settings: the install kind, version and
// trust of this install, the updater key and the download host, the marker in the app-data
// folder, the test build's CA (none in a release build), and a private download folder in
// the user's cache folder.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app/state/settings_files.hpp"
#include "app/updates/updater.hpp"

namespace mirevo::updates {

// "$XDG_CACHE_HOME/app.mirevo.desktop/updates", XDG_CACHE_HOME defaulting to $HOME/.cache (a
// relative or empty XDG_CACHE_HOME is ignored); without either, a folder of this user's in
// the temporary folder.
[[nodiscard]] std::filesystem::path download_folder(std::optional<std::string_view> xdg_cache_home,
                                                    std::optional<std::string_view> home);

[[nodiscard]] UpdateOptions program_update_options(const SettingsFiles& files);
[[nodiscard]] std::shared_ptr<Updates> program_updates(const SettingsFiles& files, UpdateHooks hooks);

}  // namespace mirevo::updates
