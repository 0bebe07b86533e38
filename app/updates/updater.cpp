/*
 * Finds, downloads, verifies and installs releases, with a busy flag that keeps a check and an
 * install from overlapping. A successful check stores or clears the pending update under its
 * mutex; an install works on a copy of it, so a release must have been accepted by a check first.
 * The install then downloads, verifies, claims the server, verifies again and calls the install
 * hook, and only after that the restart hook. Detailed reasons go to stderr or are dropped, while
 * callers get translated texts.
 */
#include "app/updates/updater.hpp"

#include <algorithm>
#include <iostream>
#include <system_error>

#include "app/commands/view_writers.hpp"
#include "app/text/language.hpp"
#include "app/updates/minisign.hpp"
#include "app/updates/step_times.hpp"
#include "app/updates/update_file.hpp"
#include "app/updates/version.hpp"
#include "core/server/registry.hpp"

namespace mirevo::updates {
namespace {

std::unexpected<std::string> fail(std::string_view key) { return std::unexpected(translate(key)); }

bool is_success(online::HttpStatus status) { return status >= 200 && status <= 299; }

}  // namespace

// One holder of the busy flag at a time; it is cleared on every way out.
class Updates::BusyClaim {
public:
    explicit BusyClaim(std::atomic<bool>& flag) : flag_(&flag) {}
    // Takes the flag away from the source. try_claim returns its claim through a temporary, whose
    // destructor would otherwise clear the flag while the work is still running.
    BusyClaim(BusyClaim&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    BusyClaim& operator=(BusyClaim&&) = delete;
    ~BusyClaim() {
        if (flag_ != nullptr) flag_->store(false);
    }

private:
    std::atomic<bool>* flag_;
};

// verify compares this text for equality, so a changed space or word here would refuse every
// release signed with the old form. Version "1.4.0" on platform "linux" gives "mirevo-desktop
// 1.4.0 linux".
std::string expected_trusted_comment(std::string_view version, std::string_view platform) {
    return "mirevo-desktop " + std::string(version) + " " + std::string(platform);
}

Updates::Updates(UpdateOptions options, UpdateHooks hooks) : options_(std::move(options)), hooks_(std::move(hooks)) {}

std::optional<Updates::BusyClaim> Updates::try_claim() {
    bool expected = false;
    // Test and set are one atomic step, so of two simultaneous callers one gets the claim and the
    // other an empty result at once.
    if (!busy_.compare_exchange_strong(expected, true)) return std::nullopt;
    return BusyClaim(busy_);
}

void Updates::emit_changed() const {
    if (hooks_.emit_update_changed) hooks_.emit_update_changed();
}

// Every error return leaves pending_ as it was, so a failed check does not take away an update
// found earlier. Windows are notified only when the check completes, whether or not it found a
// release.
std::expected<void, std::string> Updates::check_for_update() {
    if (options_.kind != InstallKind::direct) return fail("error.update.unavailable");
    const auto claim = try_claim();
    if (!claim) return fail("error.update.busy");

    if (options_.download_host.empty() || !read_public_key(options_.public_key)) return fail("error.update.configure");
    online::HttpOptions http = options_.http;
    http.timeout = options_.check_timeout;
    const auto answer = online::get_blocking(http, manifest_url(options_.download_host), manifest_max_bytes);
    if (!answer || !is_success(answer->status)) return fail("error.update.check");
    // Two levels of result: an error means the manifest could not be used, while an empty value
    // means there is nothing to offer.
    auto reading = read_manifest(answer->body, options_.current_version, options_.platform);
    if (!reading) return fail("error.update.check");

    // A version that failed its start trial is not offered again, only a newer one.
    if (*reading && hooks_.refused_version) {
        // With 1.4.0 refused, an offered 1.4.0 or 1.3.9 is dropped and 1.4.1 is kept.
        if (const auto refused = hooks_.refused_version(); refused && !is_newer((*reading)->version, *refused)) {
            reading->reset();
        }
    }
    if (!*reading) {
        std::lock_guard lock(pending_mutex_);
        // An update found earlier is withdrawn when the manifest no longer offers one.
        pending_.reset();
    } else {
        if (!accept_release(**reading, options_.download_host, options_.download_cap)) return fail("error.update.mismatch");
        std::lock_guard lock(pending_mutex_);
        pending_ = PendingUpdate{.release = std::move(**reading), .download_timeout = options_.download_timeout};
    }
    emit_changed();
    return {};
}

std::expected<void, std::string> Updates::install_update(std::string_view version) {
    if (options_.kind != InstallKind::direct) return fail("error.update.unavailable");
    const auto claim = try_claim();
    if (!claim) return fail("error.update.busy");

    std::optional<PendingUpdate> update;
    {
        std::lock_guard lock(pending_mutex_);
        // Copied so that the mutex is free during the download and update_status can still read
        // pending_.
        update = pending_;
    }
    // The version the user agreed to must be the one pending; a later check may have replaced it.
    if (!update || update->release.version != version) return fail("error.update.recheck");
    const std::shared_ptr<Server> server = hooks_.server ? hooks_.server() : nullptr;
    // An early look that spares a pointless download. It reserves nothing, so the server is
    // claimed separately once the file is ready.
    if (!server || !is_update_idle(*server)) return fail("error.update.phone_busy");

    // From here every failure removes the file (UpdateFile's end).
    StepTimes times;
    auto file = UpdateFile::create(options_.download_folder, "mirevo-desktop-" + update->release.version);
    if (!file) return fail("error.update.download");
    if (!fetch_and_verify(*update, *file, times)) return fail("error.update.download");

    // A phone may have connected during the download. When the claim is refused there is nothing
    // to release, unlike on the failure path below.
    if (!claim_for_update(*server)) return fail("error.update.phone_busy");
    // The file is checked again, through the same descriptor, right before it is installed.
    auto installed = verify(*update, file->fd());
    times.done("second check");
    if (installed) {
        installed = hooks_.install ? hooks_.install(file->fd(), update->release)
                                   : std::unexpected("this install cannot install updates");
        times.done("install");
    }
    if (!installed) {
        std::cerr << "mirevo: the update to " << update->release.version << " was not installed: " << installed.error()
                  << std::endl;
        // Without this the server would stay claimed after a failed install, although the program
        // keeps running.
        release_update_claim(*server);
        return fail("error.update.install");
    }
    std::cerr << "mirevo: the update to " << update->release.version << " is installed (" << times.text()
              << "); restarting" << std::endl;
    // The server stays claimed: the program ends.
    if (hooks_.restart) hooks_.restart();
    return {};
}

std::expected<void, std::string> Updates::fetch_and_verify(const PendingUpdate& update, UpdateFile& file,
                                                           StepTimes& times) const {
    online::HttpOptions http = options_.http;
    http.timeout = update.download_timeout;
    // A manifest's length can only lower the cap (a check refuses one above it, and the cap
    // may have changed since).
    const std::uint64_t cap = std::min(update.release.length.value_or(options_.download_cap), options_.download_cap);
    const online::DownloadLimits limits{.max_bytes = cap,
                                        .stall_limit = options_.stall_limit};
    const auto written = online::download_blocking(http, update.release.url, file.fd(), limits);
    if (!written) return std::unexpected(written.error().message);
    // A body that ended early is not the release, even before its signature says so.
    if (update.release.length && *written != *update.release.length) return std::unexpected("the download is truncated");
    const auto size = file.size();
    // Compares the count the download reported with the size of the open file, so a mismatch is
    // caught before the signature is read.
    if (!size || *size != *written) return std::unexpected("the file does not hold what was downloaded");
    times.done("download");
    auto verified = verify(update, file.fd());
    times.done("verify");
    return verified;
}

// Called after the download and again once the server is claimed. It reads the file through the
// descriptor it is given, and key and signature are parsed anew each time.
std::expected<void, std::string> Updates::verify(const PendingUpdate& update, int fd) const {
    const auto key = read_public_key(options_.public_key);
    if (!key) return std::unexpected(key.error());
    const auto signature = read_signature(update.release.signature);
    if (!signature) return std::unexpected(signature.error());
    // The signature comes first: the trusted comment means something only once verify_file has
    // accepted it.
    if (auto verified = verify_file(*key, *signature, fd); !verified) return verified;
    // The signed comment binds the version and the platform: an older signed build served as
    // this release, or another system's build, is refused.
    if (signature->trusted_comment != expected_trusted_comment(update.release.version, options_.platform)) {
        return std::unexpected("the signed version or platform is not this release's");
    }
    if (!is_newer(update.release.version, options_.current_version)) {
        return std::unexpected("the signed version is not newer than the running one");
    }
    return {};
}

void Updates::periodic_step() {
    // A busy or failed check is simply dropped; the daily loop calls again later.
    if (automatic()) (void)check_for_update();
}

bool Updates::automatic() const {
    std::error_code error;
    // The error_code overload does not throw. A missing marker sets no error, so it gives true
    // through !off, while an unreadable one gives true through error.
    const bool off = std::filesystem::exists(options_.off_marker, error);
    return error || !off;
}

std::optional<std::string> Updates::pending_version() const {
    std::lock_guard lock(pending_mutex_);
    if (!pending_) return std::nullopt;
    return pending_->release.version;
}

// The JSON object keeps insertion order, so the order of these writes is the order of the reply.
// The mutex is held only inside pending_version, and the busy flag is not consulted.
nlohmann::ordered_json Updates::update_status() const {
    JsonObject status = JsonObject::object();
    write_str_field(status, "channel", text(options_.kind));
    write_str_field(status, "current", options_.current_version);
    write_opt_string_field(status, "available", pending_version());
    status["automatic"] = automatic();
    write_opt_string_field(status, "publisher", options_.trust.publisher);
    write_str_field(status, "trust", text(options_.trust.trust));
    // Whether this copy installs what it downloads (a per-user install); a build tree or an
    // archive that was only unpacked checks for updates but cannot install them.
    status["installs"] = options_.kind == InstallKind::direct && static_cast<bool>(hooks_.install);
    return status;
}

}  // namespace mirevo::updates
