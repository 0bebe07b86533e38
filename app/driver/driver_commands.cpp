/*
 * Wraps each driver change in the same frame: refuse, claim the flag, tell the windows, run the
 * change, report its stage, free the flag and tell the windows again. The change itself runs
 * inside guarded, so a failure by exception still goes through the closing steps. ChangeClaim
 * covers the remaining exits, where a call to the host throws.
 */
#include "app/driver/driver_commands.hpp"

#include <exception>
#include <functional>

#include <nlohmann/json.hpp>

namespace mirevo {
namespace {

// Clears the change flag when the change leaves early by an exception from the host.
class ChangeClaim {
public:
    // Takes over a claim already made; it does not set the flag itself. Build it only after
    // exchange_change_running(true) has answered false, or it would clear another command's claim.
    explicit ChangeClaim(DriverHost& host) : host_(host) {}
    ChangeClaim(const ChangeClaim&) = delete;
    ChangeClaim& operator=(const ChangeClaim&) = delete;
    ~ChangeClaim() {
        // Skipped after release, since another command may have claimed the flag by then.
        if (held_) host_.exchange_change_running(false);
    }
    void release() {
        held_ = false;
        host_.exchange_change_running(false);
    }

private:
    DriverHost& host_;
    bool held_ = true;
};

std::expected<void, std::string> guarded(const std::function<std::expected<void, std::string>()>& change) {
    try {
        return change();
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    } catch (...) {
        return std::unexpected(std::string("the driver change ended abnormally"));
    }
}

void capture_stage(DriverHost& host, std::string_view stage) {
    host.capture(driver_telemetry_event, nlohmann::json{{"stage", stage}});
}

}  // namespace

std::expected<void, std::string> install_gamepad_driver(DriverHost& host, const platform::DriverFacilities& facilities,
                                                        const DriverRelease& release) {
    if (!host.pad_needs_driver()) return std::unexpected(host.translate("error.driver.not_needed"));
    if (host.install_kind() == "store") return std::unexpected(host.translate("error.driver.copy"));
    // The exchange answers the old value: true means another change holds the flag, and setting it
    // again altered nothing. The refusals above come before it, so they leave the flag untouched.
    if (host.exchange_change_running(true)) return std::unexpected(host.translate("error.driver.installing"));
    ChangeClaim claim(host);
    host.emit_changed();
    capture_stage(host, "started");

    auto result = guarded([&] { return download_and_install_driver(facilities, release); });

    capture_stage(host, result ? "installed" : "failed");
    // The flag is freed before the windows are told, so that a view built on that event no longer
    // shows a change running.
    claim.release();
    host.emit_changed();
    return result;
}

std::expected<void, std::string> uninstall_gamepad_driver(DriverHost& host,
                                                          const platform::DriverFacilities& facilities) {
    if (!host.pad_needs_driver()) return std::unexpected(host.translate("error.driver.not_needed"));
    if (host.exchange_change_running(true)) return std::unexpected(host.translate("error.driver.changing"));
    ChangeClaim claim(host);
    host.emit_changed();

    // A driver missing from the list comes back as an error like any other, so it is reported as
    // "remove_failed".
    auto result = guarded([&] { return uninstall_driver(facilities); });

    capture_stage(host, result ? "removed" : "remove_failed");
    claim.release();
    host.emit_changed();
    return result;
}

}  // namespace mirevo
