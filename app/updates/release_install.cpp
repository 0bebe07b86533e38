/*
 * Carries a release from a descriptor to the version that `current` names, undoing its own steps
 * when one fails. install_release works in a fixed order: unpack, check the program, move the
 * folder into place, write the trial, switch. Two scope guards do the clean-up, first for the
 * staging folder and then for the placed one, so an early return needs no removal code for
 * folders. What follows the switch is tidying whose failure does not change the result.
 */
#include "app/updates/release_install.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <vector>

#include "app/updates/start_trial.hpp"
#include "app/updates/step_times.hpp"
#include "platform/child_environment.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace mirevo::updates {
namespace {

namespace fs = std::filesystem;
using platform::ChildEnvironment;
using platform::os_error_text;
using platform::UniqueFd;

// Removes a folder at the end of its scope unless kept.
class RemoveUnlessKept {
public:
    explicit RemoveUnlessKept(fs::path folder) : folder_(std::move(folder)) {}
    RemoveUnlessKept(const RemoveUnlessKept&) = delete;
    RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
    ~RemoveUnlessKept() {
        // An empty path means there is nothing left to remove. The error_code overload reports a
        // failed removal instead of throwing, which a destructor must not do.
        if (folder_.empty()) return;
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    void keep() { folder_.clear(); }

private:
    fs::path folder_;
};

// lstat does not follow links, so a symbolic link in the program's place fails the regular-file
// test even when its target is a good program. Only the owner's execute bit counts: mode 0644 is
// refused, 0744 passes.
std::expected<void, std::string> check_program_file(const fs::path& program) {
    struct stat info {};
    if (::lstat(program.c_str(), &info) != 0) return std::unexpected("the release has no program: " + os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected("the release's program is not a regular file");
    if ((info.st_mode & S_IXUSR) == 0) return std::unexpected("the release's program is not executable");
    return {};
}

// From "mirevo 1.4.2\r\nmore" the cut at the newline leaves "mirevo 1.4.2\r", the trim drops the
// "\r", and the text after the last blank is "1.4.2". Without a newline the whole text is the
// line. The result is a view into `text` and must not outlive it.
std::string_view last_word_of_first_line(std::string_view text) {
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t')) text.remove_suffix(1);
    const auto space = text.find_last_of(" \t");
    return space == std::string_view::npos ? text : text.substr(space + 1);
}

}  // namespace

// The comparison is exact, so "1.4" does not match "1.4.2". Once the child has been spawned, each
// return comes after waitpid, so no zombie is left behind.
std::expected<void, std::string> check_program_version(const fs::path& program, std::string_view version,
                                                       std::chrono::milliseconds timeout) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_CLOEXEC closes the pipe's own descriptors in the child, but the copy that dup2 makes at 1
    // does not inherit the flag and stays open as standard output.
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string path = program.string();
    std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>("--version"), nullptr};
    pid_t child = -1;
    const ChildEnvironment environment;
    const int spawned = ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environment.get());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted here.
    if (spawned != 0) return std::unexpected("the release's program cannot be started: " + os_error_text(spawned));
    environment.restore_limits_of(child);
    // The parent's copy of the write end has to go before the loop: while it is open, read would
    // not see the end of the output, and the loop would run into the deadline.
    write_end.reset();

    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    for (;;) {
        // Worked out afresh each round against one deadline, so a program that trickles its
        // output, or a run of signals, cannot stretch the total. The value is rounded down: less
        // than a millisecond left counts as over.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd wait{.fd = read_end.get(), .events = POLLIN, .revents = 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        char buffer[1024];
        const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Output beyond the cap is still read but dropped, so a talkative program does not block
        // on a full pipe. The test comes before the append, so the text can reach 4095 + 1024 =
        // 5119 bytes.
        if (output.size() < 4096) output.append(buffer, static_cast<std::size_t>(got));
    }
    // The kill must precede waitpid, which would otherwise wait for a program that may never end.
    if (timed_out) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) return std::unexpected("the release's program did not say its version in time");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected("the release's program failed to start");
    if (last_word_of_first_line(output) != version) {
        return std::unexpected("the release's program is not version " + std::string(version));
    }
    return {};
}

std::expected<void, std::string> install_release(int verified_fd, std::string_view version, std::string_view running,
                                                 const install::UserLayout& layout,
                                                 const ReleaseInstallOptions& options) {
    if (!install::is_version_name(version)) return std::unexpected("the release's version cannot name a folder");
    // Going on would make one version both the trial and its own fall-back.
    if (version == running) return std::unexpected("this version is the one running");
    StepTimes times;
    auto staging = install::make_staging_folder(layout);
    if (!staging) return std::unexpected(staging.error());
    RemoveUnlessKept staged(*staging);

    if (auto unpacked = unpack_release(verified_fd, *staging, options.unpack); !unpacked) {
        return std::unexpected(unpacked.error());
    }
    times.done("unpack");
    // The checks run while the tree is still in staging, so a release that fails them has not
    // touched the version's folder.
    const fs::path program = install::program_in(*staging);
    if (auto file = check_program_file(program); !file) return file;
    if (auto said = check_program_version(program, version, options.version_timeout); !said) return said;
    times.done("version check");

    if (auto placed = install::place_version(layout, *staging, version); !placed) return placed;
    // The tree has left the staging path, so that guard is released and a second one takes over at
    // the version's folder. A failed trial or switch below then removes the tree from there.
    staged.keep();
    RemoveUnlessKept placed(layout.version_folder(version));

    const fs::path root = layout.root();
    // The trial is written before the switch. A crash between the two leaves a trial for a version
    // that is not running, which note_start passes over; in the other order the new version could
    // start with no fall-back recorded.
    if (auto trial = write_trial(root, StartTrial{.version = std::string(version), .fallback = std::string(running)});
        !trial) {
        return std::unexpected("the start trial cannot be written: " + trial.error());
    }
    if (auto switched = install::switch_current(layout, version); !switched) {
        remove_trial(root);
        return switched;
    }
    // `current` now leads to this folder, so from here on it must survive.
    placed.keep();
    times.done("switch");

    // The running version stays as the fall-back; the older ones go.
    if (const auto versions = install::installed_versions(layout)) {
        for (const std::string& other : *versions) {
            if (other != version && other != running) (void)install::remove_version(layout, other);
        }
    }
    times.done("old versions removed");
    // The menu's entry, the metainfo's release and the icons follow the new version. The
    // update is good without them: a failure here is only said.
    if (auto desktop = install::install_desktop_files(layout.version_folder(version), layout, options.desktop);
        !desktop) {
        std::cerr << "mirevo: the desktop's copies of " << version << " were not refreshed: " << desktop.error()
                  << std::endl;
    }
    times.done("desktop files");
    std::cerr << "mirevo: " << version << " is installed (" << times.text() << ")" << std::endl;
    return {};
}

}  // namespace mirevo::updates
