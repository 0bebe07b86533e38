#pragma once
// Writes the phone registry off the link thread and outside the state lock: each write
// seals the whole registry and flushes it to disk twice (milliseconds, up to hundreds of
// them on a busy disk), which would hold up every phone that the link thread serves and
// every thread that waits for `state`.
//
// A registry change is made in memory under `state` and noted there with its undo
// (PhoneStore::unsaved, note_registry_change in registry.hpp); the caller asks for a write
// once it has released the lock. The writer takes `state` only to copy the registry and
// take the noted changes, writes the copy holding no lock of the server, and when the write
// fails takes `state` again to undo those changes, newest first. So one write covers every
// change noted before it (a burst costs one write), an older list never follows a newer one
// (one writer at a time, copies numbered as phone_store.hpp says), and after a failure
// memory holds what the file holds plus the changes that the next write covers.
//
// Writes run on the runner that the server was given (ServerConfig::run_saves: the
// blocking pool in the program). Without a runner, request() writes at once in the caller.
//
// Threads: request(), request_paced() and flush() from any thread but a write's own, never
// under `state`. Locks: the saver's mutex is never held across a write, and never together
// with `state`; `state` is never held across a write.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

namespace mirevo {

class Server;

class RegistrySaver {
public:
    // Runs `job` on another thread once `after` has passed (0: soon); the job may run long
    // (it writes the file). A runner may drop a job (a pool that has stopped): what it
    // would have written is written by the next flush.
    using Runner = std::function<void(std::chrono::milliseconds after, std::function<void()> job)>;

    RegistrySaver(Server& server, Runner runner);
    RegistrySaver(const RegistrySaver&) = delete;
    RegistrySaver& operator=(const RegistrySaver&) = delete;
    // Flushes; a job that runs later finds no server and does nothing.
    ~RegistrySaver();

    // A write of every change noted so far, soon.
    void request();
    // The same, but for one key (a phone's Bluetooth fields) at most once per `interval`
    // of the server's clock: a request within the interval of the key's last write is
    // made when the interval has passed, and requests meanwhile join it. The newest value
    // wins, as the write copies the registry as it is then.
    void request_paced(std::string_view key, std::chrono::milliseconds interval);

    // Returns once every change noted before the call has been written (or undone). It
    // waits for a write in progress, then writes what is left itself, in the caller: a
    // runner that has stopped or is busy holds nothing up.
    void flush();

private:
    struct Pace {
        std::optional<std::chrono::steady_clock::time_point> last;  // the key's last write
        bool waiting = false;  // a paced request is with the runner
    };
    // Shared with the jobs, which may outlive the saver.
    struct Core {
        std::mutex mutex;
        std::condition_variable idle;  // notified whenever a writer finished
        bool requested = false;        // a write was asked for that no writer has begun
        bool writing = false;          // a writer (a job or a flush) is writing
        bool job_posted = false;       // a job was started and has not ended yet
        Server* server = nullptr;      // null once the saver is gone
        std::map<std::string, Pace, std::less<>> paces;
    };
    static void run_job(const std::shared_ptr<Core>& core);
    // With `lock` held and `writing` set by the caller: writes once, then clears `writing`.
    static void write_once(Core& core, std::unique_lock<std::mutex>& lock);

    const std::shared_ptr<Core> core_ = std::make_shared<Core>();
    const Runner runner_;
};

// A runner for ServerConfig::run_saves on an Asio executor (a thread pool, an io_context):
// posts the job, or starts it from a timer once `after` has passed. A job whose timer is
// cancelled (the executor's context stopped) is dropped.
[[nodiscard]] RegistrySaver::Runner saves_runner(asio::any_io_executor executor);

}  // namespace mirevo
