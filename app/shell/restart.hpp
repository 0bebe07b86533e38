#pragma once
// Starting this program again after an update installed a new version: the new launcher
// runs with this start's arguments (a hidden start stays hidden) once this process is gone.
//
// The successor is a child in a session of its own that waits for this process to end (a
// pipe whose writing end only this process holds reaches its end when the process does) and
// for the phone link's TCP and UDP ports to be free, so that the new version binds them at
// once instead of retrying later; then it runs the launcher. When the new version is on its
// start trial, the successor stays to watch its first start (FirstStartWatch). Everything the
// child does after the fork uses only calls that are safe in the child of a threaded process.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/unique_fd.hpp"

namespace mirevo {

// What the update asked for, kept until the event loop has ended; any thread.
class RestartRequest {
public:
    void ask(std::filesystem::path launcher);
    [[nodiscard]] std::optional<std::filesystem::path> asked() const;
    // When it was first asked for (for the log's account of the quit).
    [[nodiscard]] std::chrono::steady_clock::time_point asked_at() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> launcher_;
    std::chrono::steady_clock::time_point asked_at_{};
};

// How long the successor waits for the ports before it starts the launcher anyway.
inline constexpr int restart_port_wait_ms = 5000;

// The new version's first start after the update, watched by the successor so that a version
// that dies or hangs at its start never leaves the user without a working program. The
// launcher runs as the successor's child; it came up once `trial_file` is gone (the new version removes it when
// it listens). A start that ends before that, other than by a clean exit, is a failed start:
// the launcher is started again, and after `failed_starts` of them `trial_file` is replaced by
// `failed_trial` (the trial as its version's own count would leave it) and the fall-back's
// program starts in the launcher's place; its start completes the fall-back. A start that
// has neither listened nor ended after `listen_limit` is ended (SIGTERM, then SIGKILL after
// `end_grace`) and counts as a failed start; one that listened is never ended.
//
// A launcher that cannot be run at all (it dangles, it lost its execute bit) says nothing
// about the new version: the successor says so and starts `new_program`, the new version's
// own program, in its place, watched the same way.
struct FirstStartWatch {
    std::filesystem::path trial_file;
    std::string failed_trial;
    std::filesystem::path fallback_program;
    std::filesystem::path new_program;
    int failed_starts = 2;
    std::chrono::milliseconds listen_limit{std::chrono::seconds(20)};
    std::chrono::milliseconds end_grace{std::chrono::seconds(3)};
};

// Makes the successor and returns at once with the pipe's writing end: the successor goes on
// once that is closed, which the program leaves to its own end. `arguments` are this
// start's (the program path first, which the launcher's path replaces). Without `watch` the
// successor becomes the launcher. An OS error text when the child cannot be made.
[[nodiscard]] std::expected<platform::UniqueFd, std::string> start_after_exit(
    const std::filesystem::path& launcher, std::span<const std::string> arguments, std::uint16_t tcp_port,
    std::uint16_t udp_port, const std::string& bind_address, const std::optional<FirstStartWatch>& watch = std::nullopt);

// Replaces this process by `launcher` with `arguments` (the first replaced by the launcher's
// path); returns only when that fails.
void replace_with_launcher(const std::filesystem::path& launcher, std::span<const std::string> arguments);

}  // namespace mirevo
