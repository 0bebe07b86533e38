#pragma once
// The two commands of the settings window's gamepad page that install and remove the gamepad
// driver. At most one driver change runs at a time: both commands claim the application's
// change flag by exchange, and a command that finds it claimed is refused without any
// effect. Once a change has started, it always ends by clearing the flag and telling the
// windows, success or not.
//
// Threads: each command blocks until its change has ended (minutes, with an elevation
// prompt): the dispatcher starts it as a task on the blocking pool, never on the event-loop
// thread or a runtime thread. The flag's exchange is the only exclusion; no lock is held.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/driver/driver_change.hpp"
#include "platform/driver_installer.hpp"

namespace mirevo {

// The telemetry event of a driver change; its one property "stage" is "started", then
// "installed" or "failed" (install), or "removed" or "remove_failed" (removal).
inline constexpr std::string_view driver_telemetry_event = "desktop_gamepad_driver";

// What the commands need of the program around them: `App` and the shell. The program
// implements it on `App`; tests record the calls. Called from the blocking pool; every
// member must be safe to call from any thread.
class DriverHost {
public:
    virtual ~DriverHost() = default;
    // False where the virtual pad needs no driver (a uinput device): both commands then
    // answer "error.driver.not_needed" and change nothing.
    [[nodiscard]] virtual bool pad_needs_driver() const = 0;
    // "direct", "local", "store" or "msix"; only "store" refuses the installation.
    [[nodiscard]] virtual std::string install_kind() const = 0;
    // Sets `App`'s driver change flag to `running` as one atomic exchange; the value it had.
    virtual bool exchange_change_running(bool running) = 0;
    // The UI event "changed" to every window; failures are the host's to ignore.
    virtual void emit_changed() = 0;
    // Queues a telemetry event (skipped while telemetry is off); never fails.
    virtual void capture(std::string_view event, const nlohmann::json& properties) = 0;
    // The text of a message key in the current UI language.
    [[nodiscard]] virtual std::string translate(std::string_view key) const = 0;
};

// Nothing on success; else the text that the command answers: a translated refusal
// ("error.driver.not_needed" where the pad needs no driver, "error.driver.copy" for the
// install kind "store", "error.driver.installing" while a change runs), or the change's own
// failure text. A change that ends by an exception counts
// as failed, with the exception's text.
[[nodiscard]] std::expected<void, std::string> install_gamepad_driver(DriverHost& host,
                                                                      const platform::DriverFacilities& facilities,
                                                                      const DriverRelease& release);

// Nothing on success (also when the Installer finds the driver already gone); else
// "error.driver.not_needed" where the pad needs no driver, "error.driver.changing"
// translated while a change runs, or the removal's failure text.
// There is no install-kind check for removal.
[[nodiscard]] std::expected<void, std::string> uninstall_gamepad_driver(DriverHost& host,
                                                                        const platform::DriverFacilities& facilities);

}  // namespace mirevo
