/*
 * Gathers the build's endpoints, this install's kind, version and trust, and the needed paths into
 * one UpdateOptions, from which the shared Updates object is made.
 */
#include "app/updates/program_updates.hpp"

#include "app/install/leftovers.hpp"
#include "app/state/config.hpp"
#include "app/state/install_kind.hpp"

namespace mirevo::updates {

UpdateOptions program_update_options(const SettingsFiles& files) {
    const config::Endpoints& endpoints = config::endpoints();
    UpdateOptions options;
    options.kind = install_kind();
    options.current_version = current_version();
    options.trust = package_trust();
    options.public_key = std::string(endpoints.updater_public_key);
    options.download_host = std::string(endpoints.download_host);
    options.off_marker = files.automatic_updates_off;
    options.download_folder = install::default_update_download_folder();
    options.http = online::build_http_options();
    return options;
}

// Each call makes a new, separate Updates object, so callers that need the same update state must
// share one returned pointer.
std::shared_ptr<Updates> program_updates(const SettingsFiles& files, UpdateHooks hooks) {
    return std::make_shared<Updates>(program_update_options(files), std::move(hooks));
}

}  // namespace mirevo::updates
