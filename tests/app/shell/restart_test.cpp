// The successor after an update: it waits for its parent's end and for the port, then runs
// the launcher with the same arguments, and watches the new version's first start.
#include "app/shell/restart.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/child_environment.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (std::filesystem::exists(path) && !test::read_bytes(path).empty()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A listener on a free loopback port; its port.
int listen_on_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

int bind_udp_on_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

class Restart : public ::testing::Test {
protected:
    void SetUp() override {
        launcher_ = folder_ / "launcher";
        // Writes its own path and arguments, one a line.
        test::write_bytes(launcher_, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"$a\"; done > " +
                                         (folder_ / "started.tmp").string() + "\nmv " +
                                         (folder_ / "started.tmp").string() + " " +
                                         (folder_ / "started").string() + "\n");
        std::filesystem::permissions(launcher_, std::filesystem::perms(0755));
    }

    test::TempFolder folder_{"mirevo-restart"};
    std::filesystem::path launcher_;
};

TEST_F(Restart, TheLauncherRunsWithTheSameArgumentsOnceTheParentHasLetGoAndThePortsAreFree) {
    std::uint16_t port = 0;
    int listener = listen_on_loopback(port);
    ASSERT_GE(listener, 0);
    std::uint16_t udp_port = 0;
    int datagrams = bind_udp_on_loopback(udp_port);
    ASSERT_GE(datagrams, 0);
    const std::vector<std::string> arguments{"/old/path/mirevo-desktop", "--hidden", "a b"};
    auto held = start_after_exit(launcher_, arguments, port, udp_port, "127.0.0.1");
    ASSERT_TRUE(held) << held.error();

    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "started")) << "started before this process let go";
    held->reset();  // as this process's end does
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "started")) << "started while the port was taken";
    ::close(listener);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "started")) << "started while the UDP port was taken";
    ::close(datagrams);
    ASSERT_TRUE(wait_for_file(folder_ / "started", 10s));
    EXPECT_EQ(test::read_bytes(folder_ / "started"), launcher_.string() + "\n--hidden\na b\n");
}

// A port that is free now (bound once, then let go).
std::uint16_t free_port(int type) {
    std::uint16_t port = 0;
    const int fd = type == SOCK_STREAM ? listen_on_loopback(port) : bind_udp_on_loopback(port);
    ::close(fd);
    return port;
}

std::size_t lines_in(const std::filesystem::path& file) {
    const std::string text = test::read_bytes(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The fall-back version's program: it writes its own path and arguments into `started`, whole.
void write_fallback(const std::filesystem::path& fallback, const std::filesystem::path& started) {
    const std::string partial = started.string() + ".tmp";
    test::write_bytes(fallback, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"$a\"; done > " + partial + "\nmv " +
                                    partial + " " + started.string() + "\n");
    std::filesystem::permissions(fallback, std::filesystem::perms(0755));
}

// The watch of a 1.2.0 that replaced 1.1.0, given up after two failed starts.
FirstStartWatch watch_of(const std::filesystem::path& trial, const std::filesystem::path& fallback,
                         std::chrono::milliseconds listen_limit,
                         std::chrono::milliseconds end_grace = std::chrono::seconds(3)) {
    test::write_bytes(trial, "version=1.2.0\nfallback=1.1.0\nstarts=0\n");
    return FirstStartWatch{.trial_file = trial,
                           .failed_trial = "version=1.2.0\nfallback=1.1.0\nstarts=2\n",
                           .fallback_program = fallback,
                           .failed_starts = 2,
                           .listen_limit = listen_limit,
                           .end_grace = end_grace};
}

// The new version's first start, watched: the launcher is a script that logs each start and
// then does what the case says; the fall-back's program logs its arguments.
TEST_F(Restart, ANewVersionThatDiesAtItsStartIsStartedAgainThenGivesWayToTheFallBack) {
    const struct {
        const char* name;
        std::string then;  // what the launcher does after logging its start
        std::size_t starts;
        bool fallback_started;
    } cases[] = {
        {"dies at each start", "exit 3", 2, true},
        {"killed at each start", "kill -9 $$", 2, true},
        {"comes up (its trial file goes)", "rm -f \"$TRIAL\"; sleep 0.2", 1, false},
        {"dies once, then comes up",
         "if [ \"$(wc -l < \"$LOG\")\" -ge 2 ]; then rm -f \"$TRIAL\"; else exit 1; fi", 2, false},
        {"ends cleanly before it listens (a hand-over)", "exit 0", 1, false},
    };
    for (const auto& c : cases) {
        const std::filesystem::path log = folder_ / "starts";
        const std::filesystem::path trial = folder_ / "start-trial";
        const std::filesystem::path fallback = folder_ / "fallback";
        std::filesystem::remove(log);
        std::filesystem::remove(folder_ / "started");
        const FirstStartWatch watch = watch_of(trial, fallback, 10s);
        test::write_bytes(launcher_, "#!/bin/sh\nLOG='" + log.string() + "'\nTRIAL='" + trial.string() +
                                         "'\necho start >> \"$LOG\"\n" + c.then + "\n");
        std::filesystem::permissions(launcher_, std::filesystem::perms(0755));
        write_fallback(fallback, folder_ / "started");
        const std::vector<std::string> arguments{"/old/mirevo-desktop", "--hidden"};
        auto held = start_after_exit(launcher_, arguments, free_port(SOCK_STREAM), free_port(SOCK_DGRAM), "127.0.0.1",
                                     watch);
        ASSERT_TRUE(held) << held.error();
        held->reset();
        if (c.fallback_started) {
            ASSERT_TRUE(wait_for_file(folder_ / "started", 15s)) << c.name;
            EXPECT_EQ(test::read_bytes(folder_ / "started"), fallback.string() + "\n--hidden\n") << c.name;
            EXPECT_EQ(test::read_bytes(trial), watch.failed_trial) << c.name;
        } else {
            // Long enough for a third start or the fall-back to show.
            std::this_thread::sleep_for(1500ms);
            EXPECT_FALSE(std::filesystem::exists(folder_ / "started")) << c.name;
        }
        EXPECT_EQ(lines_in(log), c.starts) << c.name;
    }
}

// Whether `pid` is still one of the hanging launcher's processes (a pid given to another
// process since is not).
bool still_hanging(const std::string& pid) {
    const std::filesystem::path cmdline = "/proc/" + pid + "/cmdline";
    if (!std::filesystem::exists(cmdline)) return false;
    return test::read_bytes(cmdline) == std::string("sleep\0" "30\0", 9);
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    const std::string text = std::filesystem::exists(file) ? test::read_bytes(file) : std::string();
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// A start that neither listens nor ends holds the single-instance lock: it is ended at the
// bound and counted as a failed start, and a start that listened, even late, is left running.
TEST_F(Restart, ANewVersionThatHangsWithoutListeningIsEndedAndCountedAsAFailedStart) {
    const struct {
        const char* name;
        std::string then;  // what the launcher does after logging its start and its pid
        std::chrono::milliseconds listen_limit;
        std::size_t starts;
        bool fallback_started;
        bool writes_alive;  // once it has run past the time it listened
    } cases[] = {
        {"hangs at each start", "exec sleep 30", 1s, 2, true, false},
        {"hangs at each start and ignores SIGTERM", "trap '' TERM; exec sleep 30", 1s, 2, true, false},
        {"hangs once, then comes up",
         "if [ \"$(wc -l < \"$LOG\")\" -ge 2 ]; then rm -f \"$TRIAL\"; sleep 0.2; else exec sleep 30; fi", 2s, 2,
         false, false},
        {"comes up late within the bound and stays up",
         "sleep 0.5; rm -f \"$TRIAL\"; sleep 1; echo up > \"$ALIVE\"", 3s, 1, false, true},
    };
    for (const auto& c : cases) {
        // A folder of its own: a start of an earlier case that is still watched touches none of it.
        const std::filesystem::path place = folder_ / std::to_string(&c - cases);
        std::filesystem::create_directory(place);
        const std::filesystem::path log = place / "starts";
        const std::filesystem::path pids = place / "pids";
        const std::filesystem::path alive = place / "alive";
        const std::filesystem::path started = place / "started";
        const std::filesystem::path trial = place / "start-trial";
        const std::filesystem::path launcher = place / "launcher";
        const std::filesystem::path fallback = place / "fallback";
        const FirstStartWatch watch = watch_of(trial, fallback, c.listen_limit, 300ms);
        test::write_bytes(launcher, "#!/bin/sh\nLOG='" + log.string() + "'\nTRIAL='" + trial.string() + "'\nALIVE='" +
                                         alive.string() + "'\necho $$ >> '" + pids.string() +
                                         "'\necho start >> \"$LOG\"\n" + c.then + "\n");
        std::filesystem::permissions(launcher, std::filesystem::perms(0755));
        write_fallback(fallback, started);
        const std::vector<std::string> arguments{"/old/mirevo-desktop", "--hidden"};
        auto held = start_after_exit(launcher, arguments, free_port(SOCK_STREAM), free_port(SOCK_DGRAM), "127.0.0.1",
                                     watch);
        ASSERT_TRUE(held) << held.error();
        held->reset();
        if (c.fallback_started) {
            ASSERT_TRUE(wait_for_file(started, 20s)) << c.name;
            EXPECT_EQ(test::read_bytes(started), fallback.string() + "\n--hidden\n") << c.name;
            EXPECT_EQ(test::read_bytes(trial), watch.failed_trial) << c.name;
        } else {
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (lines_in(log) < c.starts && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
            if (c.writes_alive) {
                EXPECT_TRUE(wait_for_file(alive, c.listen_limit + 2s)) << c.name << ": it was ended";
            }
            // Long enough for an end, a further start or the fall-back to show.
            std::this_thread::sleep_for(1500ms);
            EXPECT_FALSE(std::filesystem::exists(started)) << c.name;
        }
        EXPECT_EQ(lines_in(log), c.starts) << c.name;
        // Every start that hung was ended before the next one, and none is left behind.
        for (const std::string& pid : lines_of(pids)) EXPECT_FALSE(still_hanging(pid)) << c.name << ": " << pid;
    }
}

// A launcher that cannot be run at all (a link that dangles, as an install where
// ~/.local/bin was a link left it; a file that lost its execute bit) says nothing of the new
// version: its own program starts and comes up, and nothing counts against it.
TEST_F(Restart, ALauncherThatCannotRunStartsTheNewVersionsOwnProgram) {
    const struct {
        const char* name;
        void (*make)(const std::filesystem::path& launcher);
    } cases[] = {
        {"a link that dangles", [](const std::filesystem::path& l) { std::filesystem::create_symlink("gone/x", l); }},
        {"not executable", [](const std::filesystem::path& l) { test::write_bytes(l, "#!/bin/sh\nexit 0\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path place = folder_ / std::to_string(&c - cases);
        std::filesystem::create_directory(place);
        const std::filesystem::path trial = place / "start-trial";
        const std::filesystem::path started = place / "started";
        const std::filesystem::path launcher = place / "launcher";
        const std::filesystem::path fallback = place / "fallback";
        const std::filesystem::path own = place / "own";
        c.make(launcher);
        FirstStartWatch watch = watch_of(trial, fallback, 10s);
        watch.new_program = own;
        // The new version's program logs its start and comes up (its trial file goes).
        test::write_bytes(own, "#!/bin/sh\nrm -f '" + trial.string() +
                                   "'\nfor a in \"$0\" \"$@\"; do echo \"$a\"; done > " + started.string() +
                                   ".tmp\nmv " + started.string() + ".tmp " + started.string() + "\n");
        std::filesystem::permissions(own, std::filesystem::perms(0755));
        write_fallback(fallback, place / "fallback-started");
        auto held = start_after_exit(launcher, std::vector<std::string>{"/old/mirevo-desktop", "--hidden"},
                                     free_port(SOCK_STREAM), free_port(SOCK_DGRAM), "127.0.0.1", watch);
        ASSERT_TRUE(held) << held.error();
        held->reset();
        ASSERT_TRUE(wait_for_file(started, 10s));
        EXPECT_EQ(test::read_bytes(started), own.string() + "\n--hidden\n");
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(std::filesystem::exists(trial));
        EXPECT_FALSE(std::filesystem::exists(place / "fallback-started"));
    }
}

TEST_F(Restart, AMissingLauncherEndsOnlyTheSuccessor) {
    auto held = start_after_exit(folder_ / "missing", std::vector<std::string>{"x"}, 1, 1, "127.0.0.1");
    ASSERT_TRUE(held) << held.error();
    held->reset();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "started"));
}

// A variable that this version set for itself alone (the GL probes until a window shows) is
// not the next version's: it would take it for the user's and keep its GL driver hidden.
TEST_F(Restart, TheNextVersionGetsTheUsersEnvironment) {
    const std::filesystem::path seen = folder_ / "seen";
    const std::filesystem::path probe = folder_ / "probe";
    test::write_bytes(probe, "#!/bin/sh\necho \"own=${MIREVO_TEST_RESTART_OWN-unset} users=${MIREVO_TEST_RESTART_USERS-unset}\" > " +
                                 (folder_ / "seen.tmp").string() + "\nmv " + (folder_ / "seen.tmp").string() + " " +
                                 seen.string() + "\n");
    std::filesystem::permissions(probe, std::filesystem::perms(0755));
    ::unsetenv("MIREVO_TEST_RESTART_OWN");
    ::setenv("MIREVO_TEST_RESTART_USERS", "kept", 1);
    ASSERT_TRUE(platform::set_for_this_process("MIREVO_TEST_RESTART_OWN", "ours"));

    auto held = start_after_exit(probe, std::vector<std::string>{"x"}, 0, 0, "127.0.0.1");
    ASSERT_TRUE(held) << held.error();
    held->reset();
    ASSERT_TRUE(wait_for_file(seen, 10s));
    EXPECT_EQ(test::read_bytes(seen), "own=unset users=kept\n");
    platform::end_for_this_process("MIREVO_TEST_RESTART_OWN");
    ::unsetenv("MIREVO_TEST_RESTART_USERS");
}

}  // namespace
}  // namespace mirevo
