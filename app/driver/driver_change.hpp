#pragma once
// The slow halves of the gamepad driver's installation and removal, which the two driver
// commands run on the blocking pool: fetch the driver's published installer, make sure it is
// exactly the expected file and that its signature verifies, run it elevated and judge its
// exit code; or find the driver among the installed programs and have the Installer remove it.
//
// The results are fixed English sentences (not translated): the commands answer them as they
// are. Threads: blocking pool only; each call blocks for the whole download and run.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/driver_installer.hpp"

namespace mirevo {

// The download folder in the temporary folder, left in place afterwards.
inline constexpr std::string_view driver_download_folder = "Mirevo-ViGEmBus";
// The x64/x86/arm64 installer of the driver's release v1.22.0.
inline constexpr std::string_view driver_installer_name = "ViGEmBus_1.22.0_x64_x86_arm64.exe";
// The start of the driver's display name among the installed programs (case-sensitive).
inline constexpr std::string_view driver_display_name_prefix = "ViGEm Bus Driver";
// How long an installer or the removal may take, the elevation prompt included. Past that,
// the change counts as failed (the program is left running) so that a new one can start.
inline constexpr std::chrono::minutes installer_wait_limit{15};

inline constexpr std::string_view text_download_failed = "Could not download the driver: ";
inline constexpr std::string_view text_not_expected_file =
    "The downloaded driver is not the expected file. Nothing was installed.";
inline constexpr std::string_view text_signature_failed =
    "The driver's signature could not be verified. Nothing was installed.";
inline constexpr std::string_view text_not_installed = "The driver was not installed.";
inline constexpr std::string_view text_installer_stopped = "The driver installer stopped (code ";
inline constexpr std::string_view text_not_removed = "The driver was not removed.";
inline constexpr std::string_view text_removal_stopped = "The driver was not removed (code ";
inline constexpr std::string_view text_not_in_list =
    "The driver is not in the list of installed programs; remove it in Settings › Apps.";

// The published installer: where it is fetched from and what it must be. Build settings;
// an empty URL makes every download fail, an unset length or digest every check.
struct DriverRelease {
    std::string url{};
    std::uint64_t length = 0;  // bytes
    std::string sha256{};      // 64 lower-case hex digits
};

// Download folder, fresh download, length and SHA-256 check, signature check, elevated run
// (at most installer_wait_limit), removal of the installer. Success for the exit codes 0 and
// 3010 (restart required). A file that failed a check is removed before the answer; one that
// could not be read stays.
[[nodiscard]] std::expected<void, std::string> download_and_install_driver(const platform::DriverFacilities& facilities,
                                                                           const DriverRelease& release);

// The driver's product code: the first entry, native view first, whose display name begins
// with driver_display_name_prefix and whose key name is a braced product code ("{…}"); none
// when neither view has one. A view that cannot be read is passed over.
[[nodiscard]] std::optional<std::string> find_driver_product_code(const platform::InstalledPrograms& programs);

// The Installer's removal of the driver, elevated, basic interface, no restart (at most
// installer_wait_limit). Success for the exit codes 0, 1605 (already gone) and 3010.
[[nodiscard]] std::expected<void, std::string> uninstall_driver(const platform::DriverFacilities& facilities);

}  // namespace mirevo
