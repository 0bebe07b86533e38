/*
 * Holds both ends of the strangers' load: the child's main routine, which makes handshakes on four
 * threads, and the parent's object, which starts that child and collects its count. Two pipes join
 * them. Closing the child's standard input is the signal to stop, and its standard output carries
 * back a single number. The argument order built in the constructor has to match the positions
 * that run_stranger_handshakes() parses. A count is reported only after the child has exited with
 * status 0.
 */
#include "bench/link_load/strangers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/link_load/common.hpp"
#include "bench/link_load/stranger_cpus.hpp"

extern char** environ;

namespace mirevo::link_load {
namespace {

template <class Number>
bool parse(std::string_view text, Number& out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text has to be consumed, so "80x" is refused although from_chars reads 80 from it.
    return ec == std::errc() && ptr == text.data() + text.size();
}

// True once `fd` is readable within `ms`: the parent writes nothing, so that is its end.
bool ended_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    // Poll reports a hang-up even when only POLLIN is asked for, so a closed pipe also counts; a
    // timeout gives 0 and an error -1, and both read as not ended.
    return ::poll(&p, 1, ms) > 0;
}

}  // namespace

int run_stranger_handshakes(int argc, char** argv) {
    unsigned port = 0;
    double seconds = 0;
    if (argc != 5 || !parse(std::string_view(argv[2]), port) || port == 0 || port > 65535 ||
        !parse(std::string_view(argv[4]), seconds) || seconds <= 0 || seconds > 600) {
        std::fprintf(stderr, "usage: bench_link_load %s PORT PIN SECONDS\n", stranger_handshakes_flag);
        return 2;
    }
    test::PhoneOptions base;
    base.port = static_cast<std::uint16_t>(port);
    base.pin = argv[3];
    std::atomic<long> done{0};
    std::stop_source stop;
    {
        std::vector<std::jthread> crew;
        for (int i = 0; i < 4; ++i) {
            crew.emplace_back([&, i] {
                test::PhoneOptions options = base;
                // 250 a second on each of four threads, from 20 addresses in turn.
                for (std::int64_t next = now_ns(), n = i; !stop.stop_requested(); next += 4'000'000, n += 4) {
                    while (now_ns() < next) std::this_thread::sleep_for(std::chrono::microseconds(200));
                    // n starts at the thread's index and rises by 4, so thread 0 goes round .1,
                    // .5, .9, .13 and .17, and no two threads share an address.
                    options.bind_address = "127.5.0." + std::to_string(n % 20 + 1);
                    TestPhone phone(options);
                    if (phone.connect(Millis(2000))) done.fetch_add(1);
                    phone.drop();
                }
            });
        }
        const auto until = SteadyClock::now() + std::chrono::duration<double>(seconds);
        // The 5 ms poll is also this loop's pause, so either the time limit or the end of input is
        // noticed within about that long.
        while (SteadyClock::now() < until && !ended_within(STDIN_FILENO, 5)) {
        }
        // The threads watch this stop source, not the one inside each jthread. Without the
        // request, the joins at the end of the block would never return.
        stop.request_stop();
    }
    std::printf("%ld\n", done.load());
    return 0;
}

StrangerHandshakes::StrangerHandshakes(std::uint16_t port, const std::string& pin, double seconds) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    // Close-on-exec keeps the parent's pipe ends out of the child. A child that held the write end
    // of its own standard input would never see that input end. The copies that dup2 makes on 0
    // and 1 stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1]}) {
            if (fd >= 0) ::close(fd);
        }
        return;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char seconds_text[32];
    std::snprintf(seconds_text, sizeof seconds_text, "%.3f", seconds);
    const std::string port_text = std::to_string(port);
    const char* args[] = {"bench_link_load", stranger_handshakes_flag, port_text.c_str(), pin.c_str(), seconds_text,
                          nullptr};
    // Started from a thread on the strangers' CPUs, whose place the process inherits.
    int spawned = 0;
    // A short-lived thread takes the change of CPUs, so the caller's own stay as they were. The
    // immediate join keeps the captured locals alive and makes the result ready to read.
    std::thread([&] {
        run_as_stranger();
        spawned = ::posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, const_cast<char* const*>(args), environ);
    }).join();
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's two ends were closed just above: finish() reads until end of file, which cannot
    // come while this process still holds the write end.
    to_child_ = in[1];
    from_child_ = out[0];
    // posix_spawn returns the error number itself, so errno is not consulted. Resetting pid_ keeps
    // finish() from waiting for a process that never started.
    if (spawned != 0) {
        pid_ = -1;
        error_ = std::string("posix_spawn: ") + std::strerror(spawned);
    }
}

std::optional<long> StrangerHandshakes::finish() {
    // Closed before the read below, since otherwise the read would last until the child's own time
    // limit ran out.
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
    std::string said;
    if (from_child_ >= 0) {
        char buffer[64];
        for (ssize_t got; (got = ::read(from_child_, buffer, sizeof buffer)) != 0;) {
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) break;
            said.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(from_child_);
        from_child_ = -1;
    }
    int status = 0;
    if (pid_ > 0) {
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        // The message shows the raw wait status: on Linux, an exit status of 2 appears as 512.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            error_ = "the strangers' process ended with status " + std::to_string(status);
            return std::nullopt;
        }
    } else {
        // There is no child to wait for; after a failed start, error_ still holds the
        // constructor's message.
        return std::nullopt;
    }
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    long count = 0;
    if (!parse(std::string_view(said), count)) {
        error_ = "the strangers' process said \"" + said + "\"";
        return std::nullopt;
    }
    return count;
}

StrangerHandshakes::~StrangerHandshakes() {
    // Stops and reaps a child that nobody finished, so this may block until it exits. After
    // finish() all three members are -1 and nothing is done.
    if (pid_ > 0 || to_child_ >= 0 || from_child_ >= 0) (void)finish();
}

}  // namespace mirevo::link_load
