#pragma once
// The trial of a freshly installed version: whether it comes up, counted across starts in a
// small file in the install root, and the fall-back to the version that ran before it.
//
// Before `current` is switched to a new version, the installer writes "start-trial" in the
// install root: the new version, the version to fall back to, and the count of its starts
// (0). Each start of that version counts one more; the version "comes up" when its listener
// is up within `trial_listen_limit` of its start, and then the file is removed. A start that
// finds two earlier starts that did not come up does not run that version: `current` goes
// back to the fall-back, the failed version is written to "refused-version" (the updater
// does not offer it again, only a newer one), and the fall-back is started instead.
//
// The files are small text ("version=…", "fallback=…", "starts=…" lines), replaced
// atomically; one that cannot be read counts as absent (nothing to fall back to). Nothing of
// the user's data is touched. Threads: any; blocks on the file system.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirevo::updates {

inline constexpr std::chrono::seconds trial_listen_limit{20};
// Starts that may fail before the fall-back.
inline constexpr int trial_failed_starts = 2;

inline constexpr std::string_view trial_file_name = "start-trial";
inline constexpr std::string_view refused_file_name = "refused-version";

struct StartTrial {
    std::string version;
    std::string fallback;
    int starts = 0;
    bool operator==(const StartTrial&) const = default;
};

[[nodiscard]] std::optional<StartTrial> read_trial(const std::filesystem::path& root);
[[nodiscard]] std::expected<void, std::string> write_trial(const std::filesystem::path& root, const StartTrial& trial);
void remove_trial(const std::filesystem::path& root);

// The file's text for `trial`.
[[nodiscard]] std::string trial_text(const StartTrial& trial);

// What a start of `running` should do.
struct StartDecision {
    // Set when this version failed its trial: the version to start instead.
    std::optional<std::string> fall_back_to;
    // Set when `running` is the fall-back of a version whose trial counts two failed starts,
    // started in its place (the restart after the update does that when the new version dies
    // before it can fall back by itself): that version. This start completes the fall-back.
    std::optional<std::string> failed_version;
};

// Counts this start when `running` is on trial; answers a fall-back after two failed starts.
// A count that cannot be written lets the version run (it is not kept from starting for a
// full disk).
[[nodiscard]] StartDecision note_start(const std::filesystem::path& root, std::string_view running);

// The version's listener came up: its trial is over (the file is removed when it names
// `running`).
void note_listening(const std::filesystem::path& root, std::string_view running);

// The version that failed its trial; none when no version did.
[[nodiscard]] std::optional<std::string> refused_version(const std::filesystem::path& root);
[[nodiscard]] std::expected<void, std::string> write_refused_version(const std::filesystem::path& root,
                                                                     std::string_view version);

}  // namespace mirevo::updates
