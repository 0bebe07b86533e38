#pragma once
// Crash reports, by two roads.
//
// A panic (an exception that ended a thread body or a runtime task) reaches CrashReporter
// through the panic hook, after the unwinding released the thread's locks. The reporter
// builds the fatal event at once and sends it from a thread of its own, so the panicking
// thread (possibly the event loop) never waits for the network. At most a few reports wait;
// more are dropped.
//
// A fatal crash (std::terminate, or SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, raised by a
// fault or sent by another process) cannot send anything: its handler makes only
// async-signal-safe calls, writing a small record (with the running version) to a file
// opened at setup; it then puts back and runs the handler that was installed before it, and
// ends the process by the signal's default action (a terminate aborts). The next start reads
// that record, deletes it and sends it once, as a crash of the version that crashed.
//
// No crash report is made or sent while "telemetry-off" exists or cannot be examined; the
// record of a crash is examined again at the next start, and deleted unsent when it is off.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/online/report_event.hpp"
#include "app/state/panic_hook.hpp"

namespace mirevo::online {

inline constexpr std::string_view crash_record_file_name = "crash-record";
inline constexpr std::size_t crash_reports_waiting_limit = 4;
// A version longer than this (or holding spaces or control characters) is not recorded.
inline constexpr std::size_t crash_record_version_bytes = 64;

struct CrashReporting {
    ReportContext context;  // of setup's moment
    std::string dsn;        // empty: no reports
    PostFunction post;
    std::filesystem::path off_marker;  // "telemetry-off"
    std::function<EventMoment()> moment = event_moment_now;
    std::function<std::string()> event_id = new_event_id;
};

// What a fatal crash left behind.
struct CrashRecord {
    enum class Kind { signal, terminate };
    Kind kind = Kind::signal;
    int signal = 0;              // for Kind::signal
    std::uint64_t unix_time = 0; // when it happened
    std::string version;         // of the run that crashed; empty in an older run's record
    bool operator==(const CrashRecord&) const = default;
};

// The fatal event of a panic: tags {"area": "panic"}, extra {"place": place}, "level"
// "fatal" and "message" {"formatted": "panic: <payload>"}. The place is where a panic of
// this program was raised ("app/commands/arguments.cpp:88", see core/panic.hpp); only an
// exception from elsewhere, which has none, is placed by the thread's name.
[[nodiscard]] nlohmann::json panic_event(const CrashReporting& reporting, std::string_view place,
                                         std::string_view payload);
// The fatal event of a record: tags {"area": "crash"}, extra {"signal": N} for a signal, the
// crash's own time, the crashed run's release (this run's when the record has no version),
// and "message" {"formatted": "crash: SIGSEGV"} or "crash: terminate".
[[nodiscard]] nlohmann::json crash_record_event(const CrashReporting& reporting, const CrashRecord& record);

class CrashReporter {
public:
    explicit CrashReporter(CrashReporting reporting);
    // Stops the sender thread once the report in flight, if any, is done (it is not waited for).
    ~CrashReporter();
    CrashReporter(const CrashReporter&) = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;

    // The panic hook: builds the report and queues it; returns at once. Any thread.
    void report_panic(std::string_view thread, std::exception_ptr error) noexcept;
    // Queues the report of a record found at start.
    void report_record(const CrashRecord& record) noexcept;
    // Waits until nothing is queued or being sent (for tests and the end of the program).
    bool wait_until_idle(std::chrono::milliseconds limit);

private:
    struct Queue;
    void queue(nlohmann::json event) noexcept;

    const CrashReporting reporting_;
    const std::shared_ptr<Queue> queue_;
};

// --- Fatal crashes ---------------------------------------------------------------------------

// Opens (creating it empty) the record file and installs the std::terminate handler and the
// signal handlers on an alternate stack of the calling thread, keeping the ones they replace.
// `version` goes into the record. False when the file cannot be opened; the handlers then
// write nothing but still end the crash. Other threads get their alternate stacks from
// prepare_thread_for_fatal_signals (app/state/panic_hook.hpp).
bool install_fatal_crash_handlers(const std::filesystem::path& record_file, std::string_view version);

// Puts back the handlers that install_fatal_crash_handlers replaced.
void restore_fatal_crash_handlers();

// Reads the record a crash left and deletes the file. None when there is none (or it is
// empty, as after a run that did not crash, or unreadable).
[[nodiscard]] std::optional<CrashRecord> take_crash_record(const std::filesystem::path& record_file);

// The record's text, as the handlers write it (for tests).
[[nodiscard]] std::optional<CrashRecord> parse_crash_record(std::string_view text);

}  // namespace mirevo::online

namespace mirevo::online {

// What setup does once App exists: takes the record the last run left (a fatal crash), makes
// this run's record file and handlers ready, sends that record once (unless telemetry is off
// by now) and installs the panic hook. The reporter lives as long as the hook, the process.
std::shared_ptr<CrashReporter> start_crash_reports(CrashReporting reporting, const std::filesystem::path& record_file);

// The completion of a task spawned on the runtime: an exception that ended it goes to
// report_panic under `name`.
[[nodiscard]] inline auto report_task_end(const char* name) {
    return [name](std::exception_ptr error) {
        if (error) report_panic(name, error);
    };
}

}  // namespace mirevo::online
