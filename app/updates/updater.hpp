#pragma once
// Updates of a "direct" install: one check of the release manifest (on demand and daily),
// at most one pending update, and its installation on request while no phone is connected
// or pairing.
//
// A check fetches the manifest over HTTPS; a release newer than the running version becomes
// the pending update only when its download URL lies under the release base and the manifest
// speaks protocol 3. An install downloads the pending release into a private file, checks its
// minisign signature with the build's key through the same open descriptor, and requires the
// signed trusted comment to be exactly "mirevo-desktop <version> <platform>" with the
// manifest's version (newer than the running one) and this system's platform, so that an old
// signed build served under a newer version is refused. It then claims the server (no phone
// may come in from then on), checks the signature once more through the same descriptor and
// hands that descriptor to the install hook, which unpacks and checks the release beside the
// running version and switches to it; then the restart hook ends this program and starts the
// new version. A failed install releases the claim and removes the file; the pending update
// stays, so the user may try again.
//
// Threads. check_for_update and install_update block (the network) and are called on the
// blocking pool, any number at once: one busy flag lets one of them run and answers the others
// "error.update.busy" at once, never waiting. update_status answers at once from a snapshot,
// also while a check or an install runs. No lock is held across a request, an emit or a call
// into the server.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/online/http.hpp"
#include "app/state/install_kind.hpp"
#include "app/updates/manifest.hpp"

namespace mirevo {
class Server;
}

namespace mirevo::updates {

class StepTimes;
class UpdateFile;

// No download goes past this; a manifest's "length" may lower it, never raise it.
inline constexpr std::uint64_t default_download_cap = 512ULL * 1024 * 1024;

struct UpdateOptions {
    InstallKind kind = InstallKind::local;
    std::string current_version;
    PackageTrust trust;
    // The base64 of the minisign public-key file.
    std::string public_key;
    std::string download_host;  // "host" or "host:port"
    std::string platform{this_platform()};
    // "automatic-updates-off" in the app-data folder.
    std::filesystem::path off_marker;
    // The private folder of downloads (made 0700 when missing).
    std::filesystem::path download_folder;
    online::HttpOptions http{};  // its timeout is replaced by the two below
    std::chrono::milliseconds check_timeout{std::chrono::seconds(45)};
    std::chrono::milliseconds download_timeout{std::chrono::seconds(600)};
    std::chrono::milliseconds stall_limit{std::chrono::seconds(60)};
    std::uint64_t download_cap = default_download_cap;
};

// What the updater uses of the rest of the program.
struct UpdateHooks {
    // The phone link server; null while there is none (an install then finds it busy).
    std::function<std::shared_ptr<Server>()> server;
    // "update-changed" to every window; its failure is ignored.
    std::function<void()> emit_update_changed;
    // Installs the verified release from its open descriptor (read with pread; never by a
    // path) and switches the install to it; a short reason on failure, after which the
    // install is as it was. Empty: this install cannot install (the install error).
    std::function<std::expected<void, std::string>(int verified_fd, const Release& release)> install;
    // Ends this program and starts the installed version with the same arguments. Returns at
    // once; the program ends on another thread.
    std::function<void()> restart;
    // The version that failed its start trial (start_trial.hpp); neither it nor an older one
    // is offered again. Empty or none: every newer release is.
    std::function<std::optional<std::string>()> refused_version;
};

// The pending update: the release a check accepted, with its download's time limit.
struct PendingUpdate {
    Release release;
    std::chrono::milliseconds download_timeout{std::chrono::seconds(600)};
};

// "mirevo-desktop <version> <platform>".
[[nodiscard]] std::string expected_trusted_comment(std::string_view version, std::string_view platform);

class Updates {
public:
    Updates(UpdateOptions options, UpdateHooks hooks);

    // Nothing, or the translated error text.
    [[nodiscard]] std::expected<void, std::string> check_for_update();
    // Installs the pending update of exactly this version; the translated error text. On
    // success the restart has been asked for and the program is ending: nothing is answered.
    [[nodiscard]] std::expected<void, std::string> install_update(std::string_view version);
    // {"channel", "current", "available", "automatic", "publisher", "trust", "installs"} in
    // this order.
    [[nodiscard]] nlohmann::ordered_json update_status() const;

    // One step of the daily check: a check while "automatic-updates-off" is absent, its
    // result dropped.
    void periodic_step();

    // True while "automatic-updates-off" is absent; a failure to examine it counts as absent.
    [[nodiscard]] bool automatic() const;
    [[nodiscard]] std::optional<std::string> pending_version() const;
    [[nodiscard]] const UpdateOptions& options() const { return options_; }

private:
    class BusyClaim;
    [[nodiscard]] std::optional<BusyClaim> try_claim();
    // The download and the checks of the file; a short reason on failure.
    [[nodiscard]] std::expected<void, std::string> fetch_and_verify(const PendingUpdate& update, UpdateFile& file,
                                                                    StepTimes& times) const;
    [[nodiscard]] std::expected<void, std::string> verify(const PendingUpdate& update, int fd) const;
    void emit_changed() const;

    UpdateOptions options_;
    UpdateHooks hooks_;
    std::atomic<bool> busy_{false};
    mutable std::mutex pending_mutex_;  // held only to read or replace pending_
    std::optional<PendingUpdate> pending_;
};

}  // namespace mirevo::updates
