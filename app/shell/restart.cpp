#include "app/shell/restart.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "platform/child_environment.hpp"
#include "platform/os_error.hpp"

namespace mirevo {
namespace {

// Whether the port can be bound now (the old socket is gone); the probe is closed again.
bool port_free(int type, const sockaddr_in& address) {
    const int probe = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (probe < 0) return true;
    const int on = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const bool bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return bound;
}

struct Argv {
    std::vector<std::string> texts;
    std::vector<char*> pointers;
};

// The launcher's path first, then the other arguments, NULL-ended.
void fill_argv(Argv& argv, const std::string& program, std::span<const std::string> arguments) {
    argv.texts.assign(arguments.begin(), arguments.end());
    if (argv.texts.empty()) argv.texts.emplace_back();
    argv.texts.front() = program;
    for (std::string& text : argv.texts) argv.pointers.push_back(text.data());
    argv.pointers.push_back(nullptr);
}

long monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void pause_ms(long ms) {
    const timespec pause{.tv_sec = ms / 1000, .tv_nsec = (ms % 1000) * 1'000'000};
    ::nanosleep(&pause, nullptr);
}

// Appends `text` to `line` (of `size` bytes, NUL-ended) with no allocation.
void append(char* line, std::size_t size, const char* text) {
    std::size_t at = 0;
    while (at + 1 < size && line[at] != '\0') ++at;
    for (; at + 1 < size && *text != '\0'; ++at, ++text) line[at] = *text;
    line[at] = '\0';
}

void append_number(char* line, std::size_t size, long number) {
    char digits[24];
    int count = 0;
    if (number < 0) number = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0 && count < 23);
    char text[24];
    for (int i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
    text[count] = '\0';
    append(line, size, text);
}

void write_line(const char* line) {
    std::size_t length = 0;
    while (line[length] != '\0') ++length;
    while (::write(2, line, length) < 0 && errno == EINTR) {
    }
}

// How the launcher's start ended, as the successor sees it.
enum class FirstStart { came_up, ended_cleanly, failed, ended_by_us };

bool trial_gone(const char* trial_file) { return ::access(trial_file, F_OK) != 0 && errno == ENOENT; }

// Waits up to `limit_ms` for `started` to stop or end (WUNTRACED); whether waitpid saw it.
bool wait_for(pid_t started, int& status, int options, long limit_ms) {
    const long until = monotonic_ms() + limit_ms;
    for (;;) {
        const pid_t seen = ::waitpid(started, &status, options | WNOHANG);
        if (seen == started) return true;
        if (seen < 0 && errno != EINTR) return false;
        if (monotonic_ms() >= until) return false;
        pause_ms(20);
    }
}

// A start that has not listened within its bound is ended: it would hold the single-instance
// lock and leave the user with no working program. It is stopped first, so that it cannot
// take its trial file away between the look at the file and the end: one that listened at
// the last moment goes on. Then SIGTERM, and SIGKILL after `grace_ms`. `started` is this
// process's child and not yet waited for, so its pid cannot have been given to another process.
FirstStart end_unlistening(pid_t started, const char* trial_file, long grace_ms) {
    int status = 0;
    ::kill(started, SIGSTOP);
    if (wait_for(started, status, WUNTRACED, 1000) && !WIFSTOPPED(status)) {
        // It ended on its own meanwhile.
        if (trial_gone(trial_file)) return FirstStart::came_up;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? FirstStart::ended_cleanly : FirstStart::failed;
    }
    if (trial_gone(trial_file)) {
        ::kill(started, SIGCONT);
        return FirstStart::came_up;
    }
    ::kill(started, SIGTERM);
    ::kill(started, SIGCONT);
    if (!wait_for(started, status, 0, grace_ms)) {
        ::kill(started, SIGKILL);
        while (::waitpid(started, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return FirstStart::ended_by_us;
}

FirstStart watch_start(pid_t started, const char* trial_file, long limit_ms, long grace_ms) {
    const long until = monotonic_ms() + limit_ms;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(started, &status, WNOHANG);
        const bool trial_over = trial_gone(trial_file);
        if (ended == started) {
            if (trial_over) return FirstStart::came_up;
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? FirstStart::ended_cleanly : FirstStart::failed;
        }
        if (trial_over) return FirstStart::came_up;
        if (monotonic_ms() >= until) return end_unlistening(started, trial_file, grace_ms);
        pause_ms(50);
    }
}

// `text` replaces `file`: a file beside it, synced and renamed over it.
void replace_trial(const char* file, const char* temporary, const char* text) {
    const int fd = ::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t length = 0;
    while (text[length] != '\0') ++length;
    bool written = true;
    for (std::size_t done = 0; done < length;) {
        const ssize_t put = ::write(fd, text + done, length - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            written = false;
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    written = written && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary, file) != 0) ::unlink(temporary);
}

}  // namespace

void replace_with_launcher(const std::filesystem::path& launcher, std::span<const std::string> arguments) {
    Argv argv;
    fill_argv(argv, launcher.string(), arguments);
    const platform::ChildEnvironment environment;
    environment.restore_limits();
    ::execve(argv.texts.front().c_str(), argv.pointers.data(), environment.get());
}

void RestartRequest::ask(std::filesystem::path launcher) {
    std::lock_guard lock(mutex_);
    if (launcher_) return;
    launcher_ = std::move(launcher);
    asked_at_ = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point RestartRequest::asked_at() const {
    std::lock_guard lock(mutex_);
    return asked_at_;
}

std::optional<std::filesystem::path> RestartRequest::asked() const {
    std::lock_guard lock(mutex_);
    return launcher_;
}

std::expected<platform::UniqueFd, std::string> start_after_exit(const std::filesystem::path& launcher,
                                                                std::span<const std::string> arguments,
                                                                std::uint16_t tcp_port, std::uint16_t udp_port,
                                                                const std::string& bind_address,
                                                                const std::optional<FirstStartWatch>& watch) {
    // Everything the child needs is made before the fork.
    const std::string program = launcher.string();
    Argv argv;
    fill_argv(argv, program, arguments);
    Argv fallback_argv;
    Argv new_program_argv;
    std::string trial_file;
    std::string trial_temporary;
    if (watch) {
        fill_argv(fallback_argv, watch->fallback_program.string(), arguments);
        fill_argv(new_program_argv, watch->new_program.string(), arguments);
        trial_file = watch->trial_file.string();
        trial_temporary = trial_file + ".tmp";
    }
    const platform::ChildEnvironment environment;
    sockaddr_in tcp{};
    tcp.sin_family = AF_INET;
    tcp.sin_port = htons(tcp_port);
    if (::inet_pton(AF_INET, bind_address.c_str(), &tcp.sin_addr) != 1) tcp.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_in udp = tcp;
    udp.sin_port = htons(udp_port);

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(platform::os_error_text(errno));
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        return std::unexpected(platform::os_error_text(error));
    }
    if (child == 0) {
        ::setsid();
        // The user's descriptor limit for the successor and the launcher's children.
        environment.restore_limits();
        // Only the reading end and the standard streams go on; the listener and every other
        // descriptor of this process close here, in the child.
        ::close(ends[1]);
        if (ends[0] != 3) ::dup2(ends[0], 3);
        if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
            for (int fd = 4; fd < 65536; ++fd) ::close(fd);
        }
        const long forked = monotonic_ms();
        char byte = 0;
        while (::read(3, &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(3);
        const long parent_gone = monotonic_ms();
        while (monotonic_ms() - parent_gone < restart_port_wait_ms &&
               !(port_free(SOCK_STREAM, tcp) && port_free(SOCK_DGRAM, udp))) {
            pause_ms(5);
        }
        const long ports_free = monotonic_ms();
        char line[160] = "mirevo: the restart waited ";
        append_number(line, sizeof line, parent_gone - forked);
        append(line, sizeof line, " ms for the old process to end and ");
        append_number(line, sizeof line, ports_free - parent_gone);
        append(line, sizeof line, " ms for the ports\n");
        write_line(line);
        if (!watch) {
            ::execve(program.c_str(), argv.pointers.data(), environment.get());
            ::_exit(127);
        }
        Argv* start_argv = &argv;
        if (::access(program.c_str(), X_OK) != 0 && !watch->new_program.empty()) {
            char said[512] = "mirevo: the launcher ";
            append(said, sizeof said, program.c_str());
            append(said, sizeof said, " cannot be started; starting the new version's own program ");
            append(said, sizeof said, new_program_argv.texts.front().c_str());
            append(said, sizeof said, "\n");
            write_line(said);
            start_argv = &new_program_argv;
        }
        for (int failed = 0;;) {
            // The launcher's child (or, when no child can be made, the successor itself).
            const pid_t started = ::fork();
            if (started <= 0) {
                ::execve(start_argv->texts.front().c_str(), start_argv->pointers.data(), environment.get());
                ::_exit(127);
            }
            const FirstStart outcome = watch_start(started, trial_file.c_str(), static_cast<long>(watch->listen_limit.count()),
                                                   static_cast<long>(watch->end_grace.count()));
            if (outcome == FirstStart::came_up || outcome == FirstStart::ended_cleanly) ::_exit(0);
            write_line(outcome == FirstStart::failed ? "mirevo: the new version ended before it listened\n"
                                                     : "mirevo: the new version did not listen in time and was ended\n");
            if (++failed < watch->failed_starts) continue;
            replace_trial(trial_file.c_str(), trial_temporary.c_str(), watch->failed_trial.c_str());
            write_line("mirevo: the new version did not come up; starting the version before it\n");
            ::execve(fallback_argv.texts.front().c_str(), fallback_argv.pointers.data(), environment.get());
            ::_exit(127);
        }
    }
    ::close(ends[0]);
    return platform::UniqueFd(ends[1]);
}

}  // namespace mirevo
