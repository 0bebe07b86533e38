#pragma once
// What a per-user install does about updates, and nothing else does (the package and a build
// tree never install one): a verified release is installed beside the running version
// (release_install.hpp), a start of a version on trial is counted, and a version that did
// not come up twice gives way to the one before it (start_trial.hpp).
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/install/install_place.hpp"
#include "app/updates/manifest.hpp"

namespace mirevo::updates {

using InstallHook = std::function<std::expected<void, std::string>(int verified_fd, const Release& release)>;

// The updater's install hook: set for a per-user install only.
[[nodiscard]] InstallHook install_hook(const install::ProgramInstall& where);

// The version that failed its trial in this install; none outside a per-user install.
[[nodiscard]] std::optional<std::string> refused_version(const install::ProgramInstall& where);

// Right after the single-instance claim (a start that hands over to a running instance is
// not counted). Counts this start when the running version is on trial; after two failed
// starts it points `current` back at the fall-back, refuses this version and answers true:
// the caller then starts the launcher in this process's place. False: this version runs;
// when it is the fall-back, started in place of a version that died at its starts (the
// restart after an update does that), it first points `current` back at itself and refuses
// that version.
[[nodiscard]] bool fall_back_after_failed_starts(const install::ProgramInstall& where);

// The trial of the version just installed, as the restart after the update watches it: the
// trial file, its text after two failed starts, the running version's program (the
// fall-back) and the new version's own program (started when the launcher cannot be). None
// when no version is on trial.
struct NewVersionTrial {
    std::filesystem::path trial_file;
    std::string failed_trial;
    std::filesystem::path fallback_program;
    std::filesystem::path new_program;
};
[[nodiscard]] std::optional<NewVersionTrial> new_version_trial(const install::ProgramInstall& where);

// Ends the running version's trial when `listening` says so within the trial's limit of
// `started` (polled every 100 ms; returns then or at the limit). Run on a thread of its own.
void end_trial_when_listening(const install::ProgramInstall& where, const std::function<bool()>& listening,
                              std::chrono::steady_clock::time_point started);

}  // namespace mirevo::updates
