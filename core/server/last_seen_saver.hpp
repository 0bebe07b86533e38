#pragma once
// Writes the last-seen stamps of sessions that start and end (LastSeenSave) off the io
// threads: each write seals the whole registry and flushes it to disk twice (milliseconds,
// up to tens of them), which would hold up every other connection of that io thread.
//
// Saves are queued and written by one job at a time, on the runner that the server was
// given (ServerConfig::run_saves: the blocking pool in the program). The job writes what
// is queued as one batch: the newest copy holds every stamp of the older ones (each copy
// is the whole list, taken later under the state lock), so a burst costs one write. A
// write that fails puts the batch's stamps back as save_last_seen does for one.
//
// Without a runner, queue() writes at once in the caller, as before.
//
// Threads: queue() from any thread (never under the state lock); the job on the runner;
// flush() from any thread but the job's own. Locks: the saver's own mutex is never held
// across a write, and never together with the state lock.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/server/registry.hpp"

namespace mirevo {

class Server;

class LastSeenSaver {
public:
    // Starts `job` on another thread; the job may run long (it writes the file). A runner
    // may drop a job (a pool that has stopped): what it held is written by the next flush.
    using Runner = std::function<void(std::function<void()> job)>;

    LastSeenSaver(Server& server, Runner runner);
    LastSeenSaver(const LastSeenSaver&) = delete;
    LastSeenSaver& operator=(const LastSeenSaver&) = delete;
    // Flushes; a job that runs later finds nothing to write and no server.
    ~LastSeenSaver();

    void queue(LastSeenSave save);

    // Returns once every save queued before the call is written (or has failed and been
    // put back). It waits for a batch that is being written, and writes what no job has
    // taken yet itself, in the caller: a runner that stopped or is busy holds nothing up.
    void flush();

private:
    // Shared with the jobs, which may outlive the saver.
    struct Core {
        std::mutex mutex;
        std::condition_variable idle;      // notified whenever a writer finished a batch
        std::vector<LastSeenSave> queued;  // not taken by a writer yet
        bool writing = false;              // a writer (a job or a flush) holds a batch
        bool job_posted = false;           // a job was started and has not ended yet
        Server* server = nullptr;          // null once the saver is gone
    };
    static void run_job(const std::shared_ptr<Core>& core);
    // With `lock` held and `writing` set by the caller: writes `batch`, then clears `writing`.
    static void write_batch(Core& core, std::unique_lock<std::mutex>& lock, std::vector<LastSeenSave> batch);

    const std::shared_ptr<Core> core_ = std::make_shared<Core>();
    const Runner runner_;
};

}  // namespace mirevo
