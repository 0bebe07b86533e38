#include "app/updates/program_updates.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/state/config.hpp"
#include "app/state/install_kind.hpp"

namespace mirevo::updates {
namespace {

std::optional<std::string_view> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

}  // namespace

std::filesystem::path download_folder(std::optional<std::string_view> xdg_cache_home,
                                      std::optional<std::string_view> home) {
    const std::filesystem::path leaf = std::filesystem::path(config::identifier) / "updates";
    if (xdg_cache_home && !xdg_cache_home->empty() && std::filesystem::path(*xdg_cache_home).is_absolute()) {
        return std::filesystem::path(*xdg_cache_home) / leaf;
    }
    if (home && !home->empty() && std::filesystem::path(*home).is_absolute()) {
        return std::filesystem::path(*home) / ".cache" / leaf;
    }
    std::error_code ignored;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ignored);
    if (temp.empty()) temp = "/tmp";
    return temp / ("mirevo-updates-" + std::to_string(::geteuid()));
}

UpdateOptions program_update_options(const SettingsFiles& files) {
    const config::Endpoints& endpoints = config::endpoints();
    UpdateOptions options;
    options.kind = install_kind();
    options.current_version = current_version();
    options.trust = package_trust();
    options.public_key = std::string(endpoints.updater_public_key);
    options.download_host = std::string(endpoints.download_host);
    options.off_marker = files.automatic_updates_off;
    options.download_folder = download_folder(environment("XDG_CACHE_HOME"), environment("HOME"));
    options.http = online::build_http_options();
    return options;
}

std::shared_ptr<Updates> program_updates(const SettingsFiles& files, UpdateHooks hooks) {
    return std::make_shared<Updates>(program_update_options(files), std::move(hooks));
}

}  // namespace mirevo::updates
