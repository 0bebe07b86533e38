/*
 * Starts a program with --version, collects its output through a pipe and compares the last word
 * of the first line with the expected version. Reading goes on until the output ends, an error
 * occurs or the deadline passes. The child is then reaped whatever happened, and only after that
 * is the outcome judged: timeout first, then exit status, then text.
 */
#include "app/install/program_version.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/child_environment.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace mirevo::install {
namespace {

namespace fs = std::filesystem;
using platform::ChildEnvironment;
using platform::os_error_text;
using platform::UniqueFd;

// Takes "mirevo-desktop 1.1.0 \r\nmore" to "1.1.0". Trailing blanks go before the search for a
// space, since a blank at the end would otherwise give an empty word. A line of one word is
// returned whole.
std::string_view last_word_of_first_line(std::string_view text) {
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t')) text.remove_suffix(1);
    const auto space = text.find_last_of(" \t");
    return space == std::string_view::npos ? text : text.substr(space + 1);
}

}  // namespace

std::expected<void, std::string> check_program_version(const fs::path& program, std::string_view version,
                                                       std::chrono::milliseconds timeout, std::string_view what) {
    int pipe_fds[2];
    // Both ends close in the child at exec. The copy that adddup2 makes as descriptor 1 does not
    // carry the flag, so standard output stays connected.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string path = program.string();
    // argv points into `path`, which has to live until the spawn call returns.
    std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>("--version"), nullptr};
    pid_t child = -1;
    const ChildEnvironment environment;
    const int spawned = ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environment.get());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error code instead of setting errno.
    if (spawned != 0) return std::unexpected(std::string(what) + " cannot be started: " + os_error_text(spawned));
    environment.restore_limits_of(child);
    // While this process held a write end, read would not see the end of the output after the
    // child exits.
    write_end.reset();

    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    for (;;) {
        // Worked out anew on each turn, so signals and small pieces of output do not extend the
        // wait: with 10 s allowed and 4 s gone, poll gets at most 6000 ms.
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
        // Output past the limit is still read but dropped, so a talkative child does not block on
        // a full pipe. The size is tested before the append, so the string can reach 4095 + 1024 =
        // 5119 bytes.
        if (output.size() < 4096) output.append(buffer, static_cast<std::size_t>(got));
    }
    // The kill comes before waitpid, which would otherwise block on a child that is still running.
    if (timed_out) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) return std::unexpected(std::string(what) + " did not say its version in time");
    // A child ended by a signal has no exit code, so WIFEXITED is asked first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(std::string(what) + " failed to start");
    if (last_word_of_first_line(output) != version) {
        return std::unexpected(std::string(what) + " is not version " + std::string(version));
    }
    return {};
}

}  // namespace mirevo::install
