// Crash reports: a panic sent from the reporter's thread (never the panicking one), the
// opt-out, the recursion guard, and fatal crashes of child processes that leave a record the
// next start sends once.
#include "app/online/crash_reports.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/state/panic_hook.hpp"
#include "core/panic.hpp"
#include "core/server/guarded.hpp"
#include "tests/app/online/no_proxy.hpp"
#include "tests/app/online/recording_poster.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/temp_folder.hpp"

extern char** environ;

namespace mirevo::online {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The item header and the event of an envelope.
std::pair<json, json> parts_of(const std::string& envelope) {
    const auto first = envelope.find('\n');
    const auto second = envelope.find('\n', first + 1);
    return {json::parse(envelope.substr(first + 1, second - first - 1)), json::parse(envelope.substr(second + 1))};
}

class CrashFixture : public ::testing::Test {
protected:
    CrashReporting reporting(std::string dsn = "https://k@errors.test/1") {
        return CrashReporting{
            .context = {.app_version = "1.1.0", .release_channel = "test_lab", .os_version = "linux 6", .distinct_id = "id"},
            .dsn = std::move(dsn),
            .post = envelopes_.function(),
            .off_marker = folder_ / "telemetry-off",
            .moment = [] { return EventMoment{.unix_seconds = 1700000000, .install_channel = "local",
                                              .breadcrumbs = {{1699999999, "session_start"}}}; },
        };
    }
    void opt_out() { std::ofstream(folder_ / "telemetry-off") << ""; }

    test::TempFolder folder_{"mirevo-crash"};
    RecordingPoster envelopes_;
};

TEST_F(CrashFixture, PanicSendsOneFatalEnvelope) {
    CrashReporter reporter(reporting());
    reporter.report_panic("mv-network", std::make_exception_ptr(std::runtime_error("lock poisoned")));
    ASSERT_TRUE(reporter.wait_until_idle(10s));
    const auto bodies = envelopes_.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    const auto [item, event] = parts_of(bodies[0]);
    EXPECT_EQ(item, (json{{"type", "event"}}));
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["message"], (json{{"formatted", "panic: lock poisoned"}}));
    EXPECT_EQ(event["tags"], (json{{"area", "panic"}, {"install_channel", "local"}}));
    EXPECT_EQ(event["extra"], (json{{"place", "mv-network"}}));
    EXPECT_FALSE(event.contains("type"));
    EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "session_start");
}

// A panic of this program is placed where it was raised, from the top of the source tree;
// an exception from elsewhere has no such place and keeps the thread's name.
TEST_F(CrashFixture, PanicIsPlacedWhereItWasRaised) {
    Guarded<int> poisoned(0);
    try {
        auto held = poisoned.lock();
        throw std::runtime_error("half changed");
    } catch (const std::runtime_error&) {
    }
    std::exception_ptr lock_met;
    const int lock_line = __LINE__ + 2;
    try {
        (void)poisoned.lock();
    } catch (...) {
        lock_met = std::current_exception();
    }
    const int raised_line = __LINE__ + 1;
    const std::exception_ptr raised = std::make_exception_ptr(Panic("broken invariant"));
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::string place;
    };
    const std::string file = "tests/app/online/crash_test.cpp:";
    const Case cases[] = {
        {"raised here", raised, file + std::to_string(raised_line)},
        {"a poisoned lock, at the lock that met it", lock_met, file + std::to_string(lock_line)},
        {"a library's exception", std::make_exception_ptr(std::runtime_error("x")), "mv-network"},
        {"not an exception", std::make_exception_ptr(42), "mv-network"},
    };
    CrashReporter reporter(reporting());
    for (const Case& c : cases) reporter.report_panic("mv-network", c.error);
    ASSERT_TRUE(reporter.wait_until_idle(10s));
    const auto bodies = envelopes_.bodies();
    ASSERT_EQ(bodies.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(parts_of(bodies[i]).second["extra"], (json{{"place", cases[i].place}}));
    }
}

TEST_F(CrashFixture, PayloadThatIsNotATextIsReportedAsPanic) {
    CrashReporter reporter(reporting());
    reporter.report_panic("mv-input", std::make_exception_ptr(42));
    ASSERT_TRUE(reporter.wait_until_idle(10s));
    ASSERT_EQ(envelopes_.bodies().size(), 1u);
    EXPECT_EQ(parts_of(envelopes_.bodies()[0]).second["message"]["formatted"], "panic: panic");
}

TEST_F(CrashFixture, ThreadBodyThatThrowsIsReportedOffItsThreadAtOnce) {
    CrashReporter reporter(reporting());
    set_panic_hook([&](std::string_view thread, std::exception_ptr error) { reporter.report_panic(thread, error); });
    envelopes_.hold();  // the service hangs: the panicking thread must not wait for it
    std::mutex held;
    std::chrono::steady_clock::duration took{};
    std::thread worker([&] {
        const auto started = std::chrono::steady_clock::now();
        try {
            const std::lock_guard lock(held);
            throw std::logic_error("broken invariant");
        } catch (...) {
            report_panic("mv-worker", std::current_exception());  // as the thread wrapper does
        }
        took = std::chrono::steady_clock::now() - started;
    });
    worker.join();
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(held.try_lock());  // the unwinding released it before the report
    held.unlock();
    ASSERT_TRUE(envelopes_.wait_for_started(1, 10s));
    envelopes_.release();
    ASSERT_TRUE(reporter.wait_until_idle(10s));
    set_panic_hook(nullptr);
    EXPECT_EQ(envelopes_.bodies().size(), 1u);
}

TEST_F(CrashFixture, NothingWhileTelemetryIsOffOrItsMarkerCannotBeExamined) {
    opt_out();
    {
        CrashReporter reporter(reporting());
        reporter.report_panic("mv-input", std::make_exception_ptr(std::runtime_error("x")));
        reporter.report_record({CrashRecord::Kind::signal, SIGSEGV, 1});
        ASSERT_TRUE(reporter.wait_until_idle(10s));
    }
    std::ofstream(folder_ / "plain") << "x";
    CrashReporting unexaminable = reporting();
    unexaminable.off_marker = folder_ / "plain" / "telemetry-off";
    CrashReporter reporter(unexaminable);
    reporter.report_panic("mv-input", std::make_exception_ptr(std::runtime_error("x")));
    ASSERT_TRUE(reporter.wait_until_idle(10s));
    EXPECT_TRUE(envelopes_.bodies().empty());
}

TEST_F(CrashFixture, OptOutWhileAReportWaitsStopsIt) {
    CrashReporter reporter(reporting());
    envelopes_.hold();
    reporter.report_panic("a", std::make_exception_ptr(std::runtime_error("first")));
    ASSERT_TRUE(envelopes_.wait_for_started(1, 10s));
    reporter.report_panic("b", std::make_exception_ptr(std::runtime_error("second")));
    opt_out();
    envelopes_.release();
    ASSERT_TRUE(reporter.wait_until_idle(10s));
    EXPECT_EQ(envelopes_.bodies().size(), 1u);
}

TEST_F(CrashFixture, AStormOfPanicsKeepsOnlyAFewWaiting) {
    CrashReporter reporter(reporting());
    envelopes_.hold();
    reporter.report_panic("first", std::make_exception_ptr(std::runtime_error("x")));
    ASSERT_TRUE(envelopes_.wait_for_started(1, 10s));
    for (int i = 0; i < 20; ++i) reporter.report_panic("more", std::make_exception_ptr(std::runtime_error("x")));
    envelopes_.release();
    ASSERT_TRUE(reporter.wait_until_idle(10s));
    EXPECT_EQ(envelopes_.bodies().size(), 1u + crash_reports_waiting_limit);
}

TEST_F(CrashFixture, NoDsnNoReport) {
    CrashReporter reporter(reporting(""));
    reporter.report_panic("mv-input", std::make_exception_ptr(std::runtime_error("x")));
    EXPECT_TRUE(reporter.wait_until_idle(1s));
    EXPECT_TRUE(envelopes_.bodies().empty());
}

TEST(PanicHookTest, APanicInsideTheHookIsNotReportedAgain) {
    std::atomic<int> calls{0};
    set_panic_hook([&](std::string_view, std::exception_ptr) {
        ++calls;
        report_panic("inner", std::make_exception_ptr(std::runtime_error("again")));  // must not recurse
        throw std::runtime_error("the hook itself fails");
    });
    report_panic("outer", std::make_exception_ptr(std::runtime_error("first")));
    report_panic("outer", std::make_exception_ptr(std::runtime_error("second")));
    set_panic_hook(nullptr);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(panic_payload(std::make_exception_ptr(std::runtime_error("text"))), "text");
    EXPECT_EQ(panic_payload(std::make_exception_ptr(7)), "panic");
}

TEST(CrashRecordTest, RecordTextParsesOrIsNone) {
    const struct {
        std::string_view text;
        std::optional<CrashRecord> record;
    } cases[] = {
        {"mirevo-crash signal 11 1700000000 1.2.0\n", CrashRecord{CrashRecord::Kind::signal, 11, 1700000000, "1.2.0"}},
        {"mirevo-crash terminate 0 5 1.2.0-rc.1+g3\n", CrashRecord{CrashRecord::Kind::terminate, 0, 5, "1.2.0-rc.1+g3"}},
        // An older run's record has no version.
        {"mirevo-crash signal 11 1700000000\n", CrashRecord{CrashRecord::Kind::signal, 11, 1700000000, ""}},
        {"", std::nullopt},
        {"mirevo-crash signal 11 1700000000", std::nullopt},
        {"mirevo-crash reboot 0 1\n", std::nullopt},
        {"mirevo-crash signal x 1\n", std::nullopt},
        {"other 1 2\n", std::nullopt},
        {"mirevo-crash signal 11\n", std::nullopt},
        {"mirevo-crash signal 11 1 1.2.0 more\n", std::nullopt},
        {"mirevo-crash signal 11 1 \n", std::nullopt},
        {"mirevo-crash signal 11 1 1.2.0\x01\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_crash_record(c.text), c.record) << c.text;
}

TEST_F(CrashFixture, RecordWithoutAVersionIsSentWithThisRunsRelease) {
    CrashReporter reporter(reporting());
    reporter.report_record({CrashRecord::Kind::signal, SIGBUS, 1700000000, ""});
    ASSERT_TRUE(reporter.wait_until_idle(10s));
    ASSERT_EQ(envelopes_.bodies().size(), 1u);
    EXPECT_EQ(parts_of(envelopes_.bodies()[0]).second["release"], "mirevo-desktop@1.1.0");
}

// The handlers that were there before (here the sanitizer's, or none) are put back.
TEST_F(CrashFixture, RestoringPutsBackTheEarlierHandlers) {
    const int signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
    struct sigaction before[std::size(signals)];
    for (std::size_t i = 0; i < std::size(signals); ++i) ::sigaction(signals[i], nullptr, &before[i]);
    const std::terminate_handler terminate_before = std::get_terminate();

    ASSERT_TRUE(install_fatal_crash_handlers(folder_ / "record", "1.0.0"));
    struct sigaction now {};
    ::sigaction(SIGSEGV, nullptr, &now);
    EXPECT_NE(reinterpret_cast<void*>(now.sa_sigaction), reinterpret_cast<void*>(before[0].sa_sigaction));
    EXPECT_NE(std::get_terminate(), terminate_before);

    restore_fatal_crash_handlers();
    for (std::size_t i = 0; i < std::size(signals); ++i) {
        ::sigaction(signals[i], nullptr, &now);
        EXPECT_EQ(reinterpret_cast<void*>(now.sa_sigaction), reinterpret_cast<void*>(before[i].sa_sigaction)) << i;
        // The C library adds its own return trampoline's flag when it installs any action.
        constexpr int restorer_flag = 0x04000000;
        EXPECT_EQ(now.sa_flags & ~restorer_flag, before[i].sa_flags & ~restorer_flag) << i;
    }
    EXPECT_EQ(std::get_terminate(), terminate_before);
}

TEST(NamedThreads, HaveTheirNameAndTheirOwnAlternateSignalStack) {
    std::string name;
    stack_t stack{};
    start_named_thread("mv-named-test", [&] {
        char text[16] = {};
        ::pthread_getname_np(::pthread_self(), text, sizeof text);
        name = text;
        ::sigaltstack(nullptr, &stack);
    }).join();
    EXPECT_EQ(name, "mv-named-test");
    EXPECT_EQ(stack.ss_flags & SS_DISABLE, 0);
    EXPECT_EQ(stack.ss_size, 64u * 1024);  // ours, not one a sanitizer may have set up
}

// --- Fatal crashes in child processes -----------------------------------------------------------

// Recurses until the thread's stack runs out (stop_at is never reached).
volatile int stop_at = -1;
int overflow_the_stack(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth == stop_at) return 0;
    return overflow_the_stack(depth + 1) + frame[0];
}

// A library's own fatal-signal handler, as the child of a case installs it: it says that it
// ran (on descriptor 3, the parent's pipe) and then either hands the signal to the
// handler it found, called directly as a JavaScript engine's fault handler does, or returns.
enum class LibraryHandler { CallsTheOneItFound, Returns };
LibraryHandler library_kind = LibraryHandler::Returns;
struct sigaction found_actions[65];

void announce(std::string_view text) { (void)!::write(3, text.data(), text.size()); }

void on_library_signal(int signal, siginfo_t* info, void* context) {
    announce("library\n");
    if (library_kind != LibraryHandler::CallsTheOneItFound) return;
    const struct sigaction& found = found_actions[signal];
    if ((found.sa_flags & SA_SIGINFO) != 0) {
        found.sa_sigaction(signal, info, context);
    } else if (found.sa_handler != SIG_DFL && found.sa_handler != SIG_IGN) {
        found.sa_handler(signal);
    }
}

void install_library_handlers(LibraryHandler kind) {
    library_kind = kind;
    struct sigaction action {};
    action.sa_sigaction = on_library_signal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(signal, &action, &found_actions[signal]);
}

// The version that the children run as; the next start runs another.
constexpr std::string_view crashed_version = "1.0.9";

// Runs only as a child of the cases below, which start this test program again with
// MIREVO_CRASH_CHILD set; alone it is skipped.
TEST(CrashChild, Crash) {
    const char* mode = std::getenv("MIREVO_CRASH_CHILD");
    const char* record = std::getenv("MIREVO_CRASH_RECORD");
    if (mode == nullptr || record == nullptr) GTEST_SKIP() << "runs only as the child of a crash case";
    const std::string_view what = mode;
    if (what == "wait-over-library") install_library_handlers(LibraryHandler::Returns);
    if (what == "terminate-over-library") {
        std::set_terminate([] {
            announce("library\n");
            std::abort();
        });
    }
    ASSERT_TRUE(install_fatal_crash_handlers(record, crashed_version));
    if (what == "segv") {
        // A real fault: a store to a page that allows no access.
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        *static_cast<volatile int*>(page) = 1;
    } else if (what == "terminate" || what == "terminate-over-library") {
        std::terminate();
    } else if (what == "thread-segv") {
        std::thread([] {
            prepare_thread_for_fatal_signals();
            ::raise(SIGSEGV);
        }).join();
    } else if (what == "wait" || what == "wait-under-library" || what == "wait-over-library") {
        if (what == "wait-under-library") install_library_handlers(LibraryHandler::CallsTheOneItFound);
        announce("ready\n");
        for (;;) ::pause();  // until the parent's signal
    } else if (what == "thread-overflow") {
        // The handler can run only on an alternate stack here. (A sanitizer's runtime may give
        // each thread one of its own; NamedThreads checks that the thread has ours.)
        start_named_thread("mv-deep", [] { (void)overflow_the_stack(0); }).join();
    }
    FAIL() << "still running";
}

// A crash child, started; what it announces (on descriptor 3) comes through `output`.
struct Child {
    pid_t pid = -1;
    int output = -1;
};

Child start_crash_child(std::string_view mode, const std::filesystem::path& record) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        if (text.starts_with("ASAN_OPTIONS=") || text.starts_with("MIREVO_CRASH_")) continue;
        variables.emplace_back(text);
    }
    variables.push_back("MIREVO_CRASH_CHILD=" + std::string(mode));
    variables.push_back("MIREVO_CRASH_RECORD=" + record.string());
    // The sanitizer takes these signals itself unless told not to.
    variables.push_back(
        "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:detect_leaks=0");
    std::vector<char*> env;
    for (auto& variable : variables) env.push_back(variable.data());
    env.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=CrashChild.Crash";
    char* argv[] = {program.data(), filter.data(), nullptr};
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    if (spawned != 0) {
        ::close(pipe_ends[0]);
        return {};
    }
    return {child, pipe_ends[0]};
}

// Reads the child's output until it holds `until` or the pipe closes (or `limit` passes).
std::string read_child(const Child& child, std::string_view until, std::chrono::milliseconds limit) {
    std::string text;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (until.empty() || text.find(until) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{child.output, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[256];
        const ssize_t got = ::read(child.output, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

struct ChildEnd {
    bool ended = false;  // within the limit; a child that had not is killed
    bool signalled = false;
    int signal = 0;
    std::string output;  // what it wrote after "ready"
};

ChildEnd wait_for_child(const Child& child, std::chrono::milliseconds limit) {
    ChildEnd end;
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (::waitpid(child.pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= give_up) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, &status, 0);
            end.output = read_child(child, "", 100ms);
            ::close(child.output);
            return end;
        }
        std::this_thread::sleep_for(2ms);
    }
    end.ended = true;
    end.signalled = WIFSIGNALED(status);
    end.signal = end.signalled ? WTERMSIG(status) : 0;
    end.output = read_child(child, "", 1000ms);
    ::close(child.output);
    return end;
}

ChildEnd run_crash_child(std::string_view mode, const std::filesystem::path& record) {
    const Child child = start_crash_child(mode, record);
    if (child.pid < 0) return {};
    return wait_for_child(child, 60s);
}

TEST_F(CrashFixture, FatalCrashesLeaveARecordTheNextStartSendsOnce) {
    const struct {
        const char* mode;
        int signal;
        CrashRecord::Kind kind;
        const char* message;
        const char* output;  // the earlier handler's word that it ran
    } cases[] = {
        {"segv", SIGSEGV, CrashRecord::Kind::signal, "crash: SIGSEGV", ""},
        {"terminate", SIGABRT, CrashRecord::Kind::terminate, "crash: terminate", ""},
        {"terminate-over-library", SIGABRT, CrashRecord::Kind::terminate, "crash: terminate", "library\n"},
        {"thread-segv", SIGSEGV, CrashRecord::Kind::signal, "crash: SIGSEGV", ""},
        {"thread-overflow", SIGSEGV, CrashRecord::Kind::signal, "crash: SIGSEGV", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto record_file = folder_ / std::string(crash_record_file_name);
        const ChildEnd end = run_crash_child(c.mode, record_file);
        EXPECT_TRUE(end.signalled);
        EXPECT_EQ(end.signal, c.signal);  // the crash went on as it would have
        EXPECT_EQ(end.output, c.output);

        // The next start (another version): read and delete, then send once.
        const auto record = take_crash_record(record_file);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->kind, c.kind);
        EXPECT_EQ(record->version, crashed_version);
        EXPECT_FALSE(std::filesystem::exists(record_file));
        EXPECT_EQ(take_crash_record(record_file), std::nullopt);  // a second start finds nothing

        const std::size_t before = envelopes_.bodies().size();
        CrashReporter reporter(reporting());
        reporter.report_record(*record);
        ASSERT_TRUE(reporter.wait_until_idle(10s));
        const auto bodies = envelopes_.bodies();
        ASSERT_EQ(bodies.size(), before + 1);
        const json event = parts_of(bodies.back()).second;
        EXPECT_EQ(event["level"], "fatal");
        EXPECT_EQ(event["message"]["formatted"], c.message);
        EXPECT_EQ(event["timestamp"], record->unix_time);
        EXPECT_EQ(event["tags"]["area"], "crash");
        EXPECT_EQ(event["breadcrumbs"]["values"], json::array());
        EXPECT_EQ(event["release"], "mirevo-desktop@1.0.9");  // the crashed run's, not 1.1.0
    }
}

// A fatal signal sent by another process ends the program by that signal at once, with its
// record written, also when a library's handler sits on top of ours and calls ours directly.
// The program must end within 1 s; the bound here is a loaded test machine's, and the
// library's handler shows that it was entered once (a handler that does not end the process
// is entered again and again, and the child never ends).
TEST_F(CrashFixture, FatalSignalFromOutsideEndsTheProgramByThatSignal) {
    constexpr auto loaded_machine_bound = 10s;
    const int every_signal[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
    const int one_signal[] = {SIGSEGV};
    const struct {
        const char* mode;
        std::span<const int> signals;
    } cases[] = {
        {"wait", every_signal},
        {"wait-under-library", every_signal},  // the library's handler calls ours
        {"wait-over-library", one_signal},     // ours calls the library's, which returns
    };
    for (const auto& [mode, signals] : cases) {
        for (const int signal : signals) {
            SCOPED_TRACE(std::string(mode) + " " + strsignal(signal));
            const auto record_file = folder_ / std::string(crash_record_file_name);
            const Child child = start_crash_child(mode, record_file);
            ASSERT_GE(child.pid, 0);
            ASSERT_NE(read_child(child, "ready\n", 60s).find("ready\n"), std::string::npos);
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_EQ(::kill(child.pid, signal), 0);
            const ChildEnd end = wait_for_child(child, loaded_machine_bound);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
            ASSERT_TRUE(end.ended) << "still running " << took.count() << " ms after the signal";
            EXPECT_TRUE(end.signalled);
            EXPECT_EQ(end.signal, signal);
            EXPECT_EQ(end.output, std::string_view(mode) == "wait" ? "" : "library\n");
            const auto record = take_crash_record(record_file);
            ASSERT_TRUE(record.has_value());
            EXPECT_EQ(record->kind, CrashRecord::Kind::signal);
            EXPECT_EQ(record->signal, signal);
        }
    }
}

TEST_F(CrashFixture, RecordLeftBeforeAnOptOutIsDeletedUnsent) {
    const auto record_file = folder_ / std::string(crash_record_file_name);
    const ChildEnd end = run_crash_child("segv", record_file);
    EXPECT_TRUE(end.signalled);
    opt_out();  // between the crash and the next start
    const auto record = take_crash_record(record_file);
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(std::filesystem::exists(record_file));
    CrashReporter reporter(reporting());
    reporter.report_record(*record);
    ASSERT_TRUE(reporter.wait_until_idle(10s));
    EXPECT_TRUE(envelopes_.bodies().empty());
}

TEST_F(CrashFixture, RunThatDidNotCrashLeavesNoRecord) {
    const auto record_file = folder_ / std::string(crash_record_file_name);
    std::ofstream(record_file) << "";  // what setup prepares
    EXPECT_EQ(take_crash_record(record_file), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(record_file));
}

TEST(CrashHttpsTest, PanicArrivesAtTheEnvelopeEndpoint) {
    test::NoProxy no_proxy;
    testing::HttpsTestServer server;
    server.serve("/api/99/envelope/", testing::HttpsReply{.status = 200});
    test::TempFolder folder("mirevo-crash");
    const HttpOptions options{.extra_ca_file = server.ca_file(), .timeout = 60s};
    CrashReporter reporter(CrashReporting{
        .context = {.app_version = "1.1.0", .release_channel = "test_lab", .os_version = "linux 6", .distinct_id = "id"},
        .dsn = "https://k@" + server.host() + "/99",
        .post = [options](std::string_view url, std::string_view type,
                          std::string_view body) { return post_blocking(options, url, type, body); },
        .off_marker = folder / "telemetry-off",
    });
    reporter.report_panic("mv-runtime", std::make_exception_ptr(std::runtime_error("boom")));
    ASSERT_TRUE(reporter.wait_until_idle(90s));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("content-type"), "application/x-sentry-envelope");
    EXPECT_NE(requests[0].body.find("\n{\"type\":\"event\"}\n"), std::string::npos);
    EXPECT_NE(requests[0].body.find("\"formatted\":\"panic: boom\""), std::string::npos);
}

}  // namespace
}  // namespace mirevo::online
