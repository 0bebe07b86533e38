#pragma once
// A private Xvfb for one test process: it picks a free display number itself (-displayfd),
// listens on no TCP port, and ends with the object. Started with an audit log, it writes a
// line for every client that connects, with the client's process id, so that a test can
// count the connections a process opened as the server saw them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <expected>
#include <fstream>
#include <memory>
#include <string>

extern char** environ;

namespace mirevo::testing {

class XvfbServer {
public:
    // Starts Xvfb and waits (at most 10 s) until it takes connections. With `audit_log`, the
    // server's audit of connections goes to that file.
    static std::expected<std::unique_ptr<XvfbServer>, std::string> start(const std::string& audit_log = {}) {
        int fds[2];
        if (::pipe(fds) != 0) return std::unexpected("pipe failed");
        const std::string write_fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb",     "-displayfd", write_fd.c_str(), "-screen", "0",       "640x480x24",
                              "-nolisten", "tcp",       "-noreset",       nullptr,   nullptr,   nullptr};
        if (!audit_log.empty()) {
            argv[9] = "-audit";
            argv[10] = "4";
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, audit_log.empty() ? "/dev/null" : audit_log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        const int spawned = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            ::close(fds[0]);
            return std::unexpected("Xvfb is not installed (the package xvfb)");
        }
        auto server = std::unique_ptr<XvfbServer>(new XvfbServer(pid));
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 10'000) > 0) {
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (number.empty()) return std::unexpected("Xvfb did not start");
        server->display_ = ":" + number;
        server->audit_log_ = audit_log;
        return server;
    }

    // How many connections the process `pid` opened to this server so far, by its audit log
    // (0 without one).
    int connections_from(pid_t pid) const {
        std::ifstream log(audit_log_);
        const std::string mark = "pid=" + std::to_string(pid) + " )";
        int count = 0;
        for (std::string line; std::getline(log, line);)
            if (line.find(" connected from ") != std::string::npos && line.find(mark) != std::string::npos) ++count;
        return count;
    }

    ~XvfbServer() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    const std::string& display() const { return display_; }

private:
    explicit XvfbServer(pid_t pid) : pid_(pid) {}
    pid_t pid_;
    std::string display_;
    std::string audit_log_;
};

// Sets the X server's keyboard layouts ("us", "us,de") with setxkbmap; false when it could
// not run or failed.
inline bool run_setxkbmap(const std::string& display, const char* layouts) {
    const char* argv[] = {"setxkbmap", "-display", display.c_str(), "-layout", layouts, nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "setxkbmap", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace mirevo::testing
