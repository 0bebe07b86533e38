#include "app/updates/updater.hpp"

#include <system_error>

#include "app/commands/view_writers.hpp"
#include "app/text/language.hpp"
#include "app/updates/minisign.hpp"
#include "app/updates/update_file.hpp"
#include "app/updates/version.hpp"
#include "core/server/registry.hpp"

namespace mirevo::updates {
namespace {

std::unexpected<std::string> fail(std::string_view key) { return std::unexpected(translate(key)); }

bool is_success(online::HttpStatus status) { return status >= 200 && status <= 299; }

// Starting an installer has no counterpart on this system: there is no installer format to
// run. A real one would be started from the verified descriptor, never from the path.
std::expected<void, std::string> start_installer(int /*verified_fd*/) {
    return std::unexpected("this system has no installer to start");
}

}  // namespace

// One holder of the busy flag at a time; it is cleared on every way out.
class Updates::BusyClaim {
public:
    explicit BusyClaim(std::atomic<bool>& flag) : flag_(&flag) {}
    BusyClaim(BusyClaim&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    BusyClaim& operator=(BusyClaim&&) = delete;
    ~BusyClaim() {
        if (flag_ != nullptr) flag_->store(false);
    }

private:
    std::atomic<bool>* flag_;
};

std::string expected_trusted_comment(std::string_view version, std::string_view platform) {
    return "mirevo-desktop " + std::string(version) + " " + std::string(platform);
}

Updates::Updates(UpdateOptions options, UpdateHooks hooks) : options_(std::move(options)), hooks_(std::move(hooks)) {}

std::optional<Updates::BusyClaim> Updates::try_claim() {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true)) return std::nullopt;
    return BusyClaim(busy_);
}

void Updates::emit_changed() const {
    if (hooks_.emit_update_changed) hooks_.emit_update_changed();
}

std::expected<void, std::string> Updates::check_for_update() {
    if (options_.kind != InstallKind::direct) return fail("error.update.unavailable");
    const auto claim = try_claim();
    if (!claim) return fail("error.update.busy");

    if (options_.download_host.empty() || !read_public_key(options_.public_key)) return fail("error.update.configure");
    online::HttpOptions http = options_.http;
    http.timeout = options_.check_timeout;
    const auto answer = online::get_blocking(http, manifest_url(options_.download_host), manifest_max_bytes);
    if (!answer || !is_success(answer->status)) return fail("error.update.check");
    auto reading = read_manifest(answer->body, options_.current_version, options_.platform);
    if (!reading) return fail("error.update.check");

    if (!*reading) {
        std::lock_guard lock(pending_mutex_);
        pending_.reset();
    } else {
        if (!accept_release(**reading, options_.download_host)) return fail("error.update.mismatch");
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
        update = pending_;
    }
    if (!update || update->release.version != version) return fail("error.update.recheck");
    const std::shared_ptr<Server> server = hooks_.server ? hooks_.server() : nullptr;
    if (!server || !is_update_idle(*server)) return fail("error.update.phone_busy");

    // From here every failure removes the file (UpdateFile's end).
    auto file = UpdateFile::create(options_.download_folder, "mirevo-desktop-" + update->release.version);
    if (!file) return fail("error.update.download");
    if (!fetch_and_verify(*update, *file)) return fail("error.update.download");

    if (!claim_for_update(*server)) return fail("error.update.phone_busy");
    // The installer checks the file again, through the same descriptor, before it starts.
    if (!verify(*update, file->fd()) || !start_installer(file->fd())) {
        release_update_claim(*server);
        return fail("error.update.install");
    }
    return {};
}

std::expected<void, std::string> Updates::fetch_and_verify(const PendingUpdate& update, UpdateFile& file) const {
    online::HttpOptions http = options_.http;
    http.timeout = update.download_timeout;
    const online::DownloadLimits limits{.max_bytes = update.release.length.value_or(options_.download_cap),
                                        .stall_limit = options_.stall_limit};
    const auto written = online::download_blocking(http, update.release.url, file.fd(), limits);
    if (!written) return std::unexpected(written.error().message);
    // A body that ended early is not the release, even before its signature says so.
    if (update.release.length && *written != *update.release.length) return std::unexpected("the download is truncated");
    const auto size = file.size();
    if (!size || *size != *written) return std::unexpected("the file does not hold what was downloaded");
    return verify(update, file.fd());
}

std::expected<void, std::string> Updates::verify(const PendingUpdate& update, int fd) const {
    const auto key = read_public_key(options_.public_key);
    if (!key) return std::unexpected(key.error());
    const auto signature = read_signature(update.release.signature);
    if (!signature) return std::unexpected(signature.error());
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
    if (automatic()) (void)check_for_update();
}

bool Updates::automatic() const {
    std::error_code error;
    const bool off = std::filesystem::exists(options_.off_marker, error);
    return error || !off;
}

std::optional<std::string> Updates::pending_version() const {
    std::lock_guard lock(pending_mutex_);
    if (!pending_) return std::nullopt;
    return pending_->release.version;
}

nlohmann::ordered_json Updates::update_status() const {
    JsonObject status = JsonObject::object();
    write_str_field(status, "channel", text(options_.kind));
    write_str_field(status, "current", options_.current_version);
    write_opt_string_field(status, "available", pending_version());
    status["automatic"] = automatic();
    write_opt_string_field(status, "publisher", options_.trust.publisher);
    write_str_field(status, "trust", text(options_.trust.trust));
    return status;
}

}  // namespace mirevo::updates
