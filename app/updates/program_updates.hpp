#pragma once
// The program's update state, made from the build settings: the install kind, version and
// trust of this install, the updater key and the download host, the marker in the app-data
// folder, the test build's CA (none in a release build), and a private download folder in
// the user's cache folder.
#include <filesystem>
#include <memory>

#include "app/state/settings_files.hpp"
#include "app/updates/updater.hpp"

namespace mirevo::updates {

[[nodiscard]] UpdateOptions program_update_options(const SettingsFiles& files);
[[nodiscard]] std::shared_ptr<Updates> program_updates(const SettingsFiles& files, UpdateHooks hooks);

}  // namespace mirevo::updates
