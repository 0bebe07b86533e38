/*
 * Works out the folder that updates are downloaded to and clears what unfinished installs and
 * downloads left. The folder is computed from values passed in, and a thin wrapper takes those
 * from the environment. The clean-up looks at the direct entries of two folders, by name prefix in
 * one and by suffix in the other, and returns the paths it removed.
 */
#include "app/install/leftovers.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "app/state/config.hpp"

namespace mirevo::install {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view staging_prefix = ".staging-";
constexpr std::string_view partial_suffix = ".part";

std::optional<std::string_view> environment(const char* name) {
    // The view points into the process's environment, so it has to be used before that variable is
    // changed.
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

// Each entry of `folder` whose name `matches`, as it is (a link is not followed).
void remove_matching(const fs::path& folder, bool (*matches)(std::string_view name), std::vector<fs::path>& removed) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    // A folder that is missing or cannot be opened simply has nothing to remove.
    if (error) return;
    for (const fs::directory_entry& entry : it) {
        if (!matches(entry.path().filename().native())) continue;
        // Each entry has its own error, so one that cannot be removed does not stop the loop.
        std::error_code failed;
        fs::remove_all(entry.path(), failed);
        if (!failed) removed.push_back(entry.path());
    }
}

}  // namespace

fs::path update_download_folder(std::optional<std::string_view> xdg_cache_home, std::optional<std::string_view> home) {
    const fs::path leaf = fs::path(config::identifier) / "updates";
    if (xdg_cache_home && !xdg_cache_home->empty() && fs::path(*xdg_cache_home).is_absolute()) {
        return fs::path(*xdg_cache_home) / leaf;
    }
    // With XDG_CACHE_HOME "cache" (relative, so skipped) and HOME "/home/u" this gives a folder
    // under /home/u/.cache.
    if (home && !home->empty() && fs::path(*home).is_absolute()) return fs::path(*home) / ".cache" / leaf;
    std::error_code ignored;
    fs::path temp = fs::temp_directory_path(ignored);
    if (temp.empty()) temp = "/tmp";
    // The temporary folder is shared between users, so the effective uid in the name keeps their
    // downloads apart: uid 1000 under /tmp gets /tmp/mirevo-updates-1000.
    return temp / ("mirevo-updates-" + std::to_string(::geteuid()));
}

fs::path default_update_download_folder() {
    return update_download_folder(environment("XDG_CACHE_HOME"), environment("HOME"));
}

std::vector<fs::path> remove_leftovers(const UserLayout& layout, const fs::path& downloads) {
    std::vector<fs::path> removed;
    remove_matching(layout.root(), [](std::string_view name) { return name.starts_with(staging_prefix); }, removed);
    remove_matching(downloads, [](std::string_view name) { return name.ends_with(partial_suffix); }, removed);
    return removed;
}

}  // namespace mirevo::install
