#include "app/shell/restart.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

}  // namespace

void replace_with_launcher(const std::filesystem::path& launcher, std::span<const std::string> arguments) {
    Argv argv;
    fill_argv(argv, launcher.string(), arguments);
    const platform::ChildEnvironment environment;
    ::execve(argv.texts.front().c_str(), argv.pointers.data(), environment.get());
}

void RestartRequest::ask(std::filesystem::path launcher) {
    std::lock_guard lock(mutex_);
    if (!launcher_) launcher_ = std::move(launcher);
}

std::optional<std::filesystem::path> RestartRequest::asked() const {
    std::lock_guard lock(mutex_);
    return launcher_;
}

std::expected<platform::UniqueFd, std::string> start_after_exit(const std::filesystem::path& launcher,
                                                                std::span<const std::string> arguments,
                                                                std::uint16_t tcp_port, std::uint16_t udp_port,
                                                                const std::string& bind_address) {
    // Everything the child needs is made before the fork.
    const std::string program = launcher.string();
    Argv argv;
    fill_argv(argv, program, arguments);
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
        // Only the reading end and the standard streams go on; the listener and every other
        // descriptor of this process close here, in the child.
        ::close(ends[1]);
        if (ends[0] != 3) ::dup2(ends[0], 3);
        if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
            for (int fd = 4; fd < 65536; ++fd) ::close(fd);
        }
        char byte = 0;
        while (::read(3, &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(3);
        const timespec pause{.tv_sec = 0, .tv_nsec = 10'000'000};
        for (int waited = 0; waited < restart_port_wait_ms && !(port_free(SOCK_STREAM, tcp) && port_free(SOCK_DGRAM, udp));
             waited += 10) {
            ::nanosleep(&pause, nullptr);
        }
        ::execve(program.c_str(), argv.pointers.data(), environment.get());
        ::_exit(127);
    }
    ::close(ends[0]);
    return platform::UniqueFd(ends[1]);
}

}  // namespace mirevo
