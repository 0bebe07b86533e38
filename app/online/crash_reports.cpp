#include "app/online/crash_reports.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/online/sender_thread.hpp"
#include "core/panic.hpp"

namespace mirevo::online {
namespace {

// --- The queue of panic reports ----------------------------------------------------------------

const char* signal_name(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return nullptr;
    }
}

}  // namespace

struct CrashReporter::Queue {
    explicit Queue(CrashReporting reporting) : reporting(std::move(reporting)) {}

    const CrashReporting reporting;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<nlohmann::json> events;
    bool sending = false;
    bool closed = false;
    std::thread sender;

    void run() {
        for (;;) {
            nlohmann::json event;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return closed || !events.empty(); });
                if (closed) return;
                event = std::move(events.front());
                events.pop_front();
                sending = true;
            }
            try {
                // The opt-out is looked at again: it may have come while the report waited.
                if (telemetry_allowed(reporting.off_marker)) (void)send_envelope(reporting.dsn, event, reporting.post);
            } catch (const std::exception& error) {
                // Never through the panic hook: a failing report must not report itself.
                std::cerr << "mirevo: crash report: " << error.what() << std::endl;
            }
            {
                std::lock_guard lock(mutex);
                sending = false;
            }
            changed.notify_all();
        }
    }

    void close() {
        bool idle = false;
        {
            std::lock_guard lock(mutex);
            closed = true;
            events.clear();
            idle = !sending;
        }
        changed.notify_all();
        release_sender(sender, idle);
    }
};

nlohmann::json panic_event(const CrashReporting& reporting, std::string_view place, std::string_view payload) {
    nlohmann::json event = build_event(reporting.context, reporting.event_id(), nlohmann::json{{"area", "panic"}},
                                       nlohmann::json{{"place", place}}, reporting.moment());
    event["level"] = "fatal";
    event["message"] = {{"formatted", "panic: " + std::string(payload)}};
    return event;
}

nlohmann::json crash_record_event(const CrashReporting& reporting, const CrashRecord& record) {
    EventMoment moment = reporting.moment();
    moment.unix_seconds = record.unix_time;
    moment.breadcrumbs.clear();  // this run's log says nothing about the run that crashed
    nlohmann::json extra = nlohmann::json::object();
    std::string what = "terminate";
    if (record.kind == CrashRecord::Kind::signal) {
        extra["signal"] = record.signal;
        const char* name = signal_name(record.signal);
        what = name != nullptr ? name : "signal " + std::to_string(record.signal);
    }
    // The run that crashed is reported, not this one: an update may lie between them.
    ReportContext context = reporting.context;
    if (!record.version.empty()) context.app_version = record.version;
    nlohmann::json event =
        build_event(context, reporting.event_id(), nlohmann::json{{"area", "crash"}}, std::move(extra), moment);
    event["level"] = "fatal";
    event["message"] = {{"formatted", "crash: " + what}};
    return event;
}

CrashReporter::CrashReporter(CrashReporting reporting)
    : reporting_(reporting), queue_(std::make_shared<Queue>(std::move(reporting))) {
    if (reporting_.dsn.empty()) return;
    if (!start_sender(queue_->sender, "mv-reports", [queue = queue_] { queue->run(); })) queue_->close();
}

CrashReporter::~CrashReporter() { queue_->close(); }

void CrashReporter::queue(nlohmann::json event) noexcept {
    try {
        {
            std::lock_guard lock(queue_->mutex);
            if (queue_->closed || !queue_->sender.joinable() || queue_->events.size() >= crash_reports_waiting_limit) {
                return;
            }
            queue_->events.push_back(std::move(event));
        }
        queue_->changed.notify_all();
    } catch (...) {
    }
}

void CrashReporter::report_panic(std::string_view thread, std::exception_ptr error) noexcept {
    try {
        if (reporting_.dsn.empty() || !telemetry_allowed(reporting_.off_marker)) return;
        if (std::this_thread::get_id() == queue_->sender.get_id()) return;  // the reporter itself
        queue(panic_event(reporting_, panic_place(error).value_or(std::string(thread)), mirevo::panic_payload(error)));
    } catch (...) {
    }
}

void CrashReporter::report_record(const CrashRecord& record) noexcept {
    try {
        if (reporting_.dsn.empty() || !telemetry_allowed(reporting_.off_marker)) return;
        queue(crash_record_event(reporting_, record));
    } catch (...) {
    }
}

bool CrashReporter::wait_until_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(queue_->mutex);
    return queue_->changed.wait_for(lock, limit, [&] { return queue_->events.empty() && !queue_->sending; });
}

// --- Fatal crashes -----------------------------------------------------------------------------

namespace {

int record_fd = -1;
std::atomic<int> record_written{0};
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::string_view record_prefix = "mirevo-crash ";

// What was installed before this hook, put back on the way out (and by
// restore_fatal_crash_handlers). Written only by install and restore, before and after the
// handlers can run.
struct sigaction earlier_actions[std::size(fatal_signals)];
bool installed = false;
std::terminate_handler earlier_terminate = nullptr;

// The running version, copied at install so that the handlers need no allocation.
char record_version[crash_record_version_bytes + 1] = {};
std::size_t record_version_length = 0;

bool version_fits(std::string_view version) {
    if (version.empty() || version.size() > crash_record_version_bytes) return false;
    return std::ranges::all_of(version, [](char c) { return c > ' ' && c < 0x7F; });
}

// Async-signal-safe: a decimal number into `out`, which has room for 20 digits.
std::size_t put_number(char* out, std::uint64_t value) {
    char digits[20];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
    return count;
}

std::size_t put_text(char* out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = text[i];
    return text.size();
}

// Only async-signal-safe calls from here on: clock_gettime, write, fsync, sigaction,
// pthread_sigmask, raise, _exit. The first crash writes; a second one (the abort after a
// terminate) finds the record taken.
void write_record(std::string_view kind, int signal) {
    if (record_fd < 0 || record_written.exchange(1) != 0) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char line[64 + crash_record_version_bytes];
    std::size_t length = put_text(line, record_prefix);
    length += put_text(line + length, kind);
    line[length++] = ' ';
    length += put_number(line + length, static_cast<std::uint64_t>(signal));
    line[length++] = ' ';
    length += put_number(line + length, now.tv_sec > 0 ? static_cast<std::uint64_t>(now.tv_sec) : 0);
    if (record_version_length > 0) {
        line[length++] = ' ';
        length += put_text(line + length, std::string_view(record_version, record_version_length));
    }
    line[length++] = '\n';
    for (std::size_t done = 0; done < length;) {
        const ssize_t wrote = ::write(record_fd, line + done, length - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    ::fsync(record_fd);
}

// Ends the process by `signal`'s default action, whoever handles the signal now: the
// action is set back to the default and the signal unblocked, so that raising it again
// delivers it here and now. Resetting the action only on entry (SA_RESETHAND) and raising
// the signal on return is not enough: a library that installed its own handler over this
// one and calls it directly (as a JavaScript engine's fault handler does with the handler
// it found) gets the raised signal again and calls this handler again, for ever.
[[noreturn]] void end_by_default_action(int signal) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    // Not reached: the default action of each fatal signal ends the process.
    ::_exit(128 + signal);
}

const struct sigaction* earlier_action(int signal) {
    for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
        if (fatal_signals[i] == signal) return &earlier_actions[i];
    }
    return nullptr;
}

// Set while this thread runs the earlier handler: should that one lead back here, the crash
// ends at once.
thread_local bool in_earlier_handler = false;

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
    write_record("signal", signal);
    // On the way out the earlier handler is put back and runs, as if this hook had not been
    // there; the crash then ends by the signal whatever that handler did.
    const struct sigaction* earlier = earlier_action(signal);
    if (earlier != nullptr && !in_earlier_handler) {
        const struct sigaction copy = *earlier;
        ::sigaction(signal, &copy, nullptr);
        in_earlier_handler = true;
        if ((copy.sa_flags & SA_SIGINFO) != 0) {
            if (copy.sa_sigaction != nullptr) copy.sa_sigaction(signal, info, context);
        } else if (copy.sa_handler != SIG_DFL && copy.sa_handler != SIG_IGN) {
            copy.sa_handler(signal);
        }
        in_earlier_handler = false;
    }
    end_by_default_action(signal);
}

[[noreturn]] void on_terminate() {
    write_record("terminate", 0);
    // The earlier handler (the standard library's prints the exception) runs next and is
    // expected to abort; abort() is the end in any case.
    const std::terminate_handler earlier = earlier_terminate;
    if (earlier != nullptr && earlier != on_terminate) {
        std::set_terminate(earlier);
        earlier();
    }
    std::abort();
}

}  // namespace

bool install_fatal_crash_handlers(const std::filesystem::path& record_file, std::string_view version) {
    if (record_fd < 0) {
        record_fd = ::open(record_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    }
    record_version_length = 0;
    if (version_fits(version)) {
        std::ranges::copy(version, record_version);
        record_version_length = version.size();
    }
    prepare_thread_for_fatal_signals();
    if (installed) return record_fd >= 0;
    earlier_terminate = std::set_terminate(on_terminate);
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
        if (::sigaction(fatal_signals[i], &action, &earlier_actions[i]) != 0) {
            earlier_actions[i] = {};
            earlier_actions[i].sa_handler = SIG_DFL;
        }
    }
    installed = true;
    return record_fd >= 0;
}

void restore_fatal_crash_handlers() {
    if (!installed) return;
    for (std::size_t i = 0; i < std::size(fatal_signals); ++i) ::sigaction(fatal_signals[i], &earlier_actions[i], nullptr);
    std::set_terminate(earlier_terminate);
    installed = false;
}

std::optional<CrashRecord> parse_crash_record(std::string_view text) {
    if (!text.starts_with(record_prefix)) return std::nullopt;
    text.remove_prefix(record_prefix.size());
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    text = text.substr(0, end);
    // kind, signal, time, and the crashed run's version (absent in the records of older runs)
    std::string_view fields[4];
    std::size_t count = 0;
    for (std::size_t start = 0; count < std::size(fields);) {
        const auto space = text.find(' ', start);
        fields[count++] = text.substr(start, space == std::string_view::npos ? text.npos : space - start);
        if (space == std::string_view::npos) break;
        start = space + 1;
        if (count == std::size(fields)) return std::nullopt;  // more fields than a record has
    }
    if (count < 3) return std::nullopt;
    const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        if (digits.empty() || digits.size() > 19) return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return value;
    };
    const std::string_view kind = fields[0];
    const auto signal = number(fields[1]);
    const auto time = number(fields[2]);
    if (!signal || !time || *signal > 1024) return std::nullopt;
    std::string version;
    if (count == 4) {
        if (!version_fits(fields[3])) return std::nullopt;
        version = fields[3];
    }
    if (kind == "signal") return CrashRecord{CrashRecord::Kind::signal, static_cast<int>(*signal), *time, version};
    if (kind == "terminate") return CrashRecord{CrashRecord::Kind::terminate, 0, *time, version};
    return std::nullopt;
}

std::optional<CrashRecord> take_crash_record(const std::filesystem::path& record_file) {
    const int fd = ::open(record_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[256];
    std::size_t length = 0;
    while (length < sizeof buffer) {
        const ssize_t got = ::read(fd, buffer + length, sizeof buffer - length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        length += static_cast<std::size_t>(got);
    }
    ::close(fd);
    ::unlink(record_file.c_str());
    return parse_crash_record(std::string_view(buffer, length));
}

}  // namespace mirevo::online

namespace mirevo::online {

std::shared_ptr<CrashReporter> start_crash_reports(CrashReporting reporting, const std::filesystem::path& record_file) {
    const std::optional<CrashRecord> last = take_crash_record(record_file);
    (void)install_fatal_crash_handlers(record_file, reporting.context.app_version);
    auto reporter = std::make_shared<CrashReporter>(std::move(reporting));
    if (last) reporter->report_record(*last);
    set_panic_hook([reporter](std::string_view thread, std::exception_ptr error) { reporter->report_panic(thread, error); });
    return reporter;
}

}  // namespace mirevo::online
