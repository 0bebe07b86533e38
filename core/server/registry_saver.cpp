/*
 * Writes the phone registry to its file and takes back in memory the changes that a failed write
 * covered. request and request_paced hand a job to the runner, flush writes in the calling thread,
 * and all of them end in write_once. The `writing` flag admits one writer at a time, while the
 * mutex guards only the shared flags and is released during the write. Jobs share ownership of the
 * Core, so it can outlive the saver.
 */
#include "core/server/registry_saver.hpp"

#include <expected>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "core/server/guarded.hpp"
#include "core/server/server.hpp"

namespace mirevo {

// An empty runner is allowed: each request then writes in the caller.
RegistrySaver::RegistrySaver(Server& server, Runner runner) : runner_(std::move(runner)) { core_->server = &server; }

RegistrySaver::~RegistrySaver() {
    try {
        flush();
    } catch (const LockPoisoned&) {
        // The state is broken already: nothing in it can be written or undone.
    }
    std::lock_guard lock(core_->mutex);
    // A job still held by the runner finds the null server and returns without writing.
    core_->server = nullptr;
}

void RegistrySaver::request() {
    if (!runner_) {
        flush();
        return;
    }
    Core& core = *core_;
    {
        std::lock_guard lock(core.mutex);
        core.requested = true;
        // At most one job is posted at a time. It reads `requested` again after each write, so a
        // request made during a write gets another round.
        if (core.job_posted) return;  // the job writes it with its next write
        core.job_posted = true;
    }
    runner_(std::chrono::milliseconds(0), [core = core_] { run_job(core); });
}

void RegistrySaver::request_paced(std::string_view key, std::chrono::milliseconds interval) {
    if (!runner_) {
        flush();
        return;
    }
    Core& core = *core_;
    std::chrono::milliseconds wait{0};
    {
        std::lock_guard lock(core.mutex);
        if (core.server == nullptr) return;
        const auto now = core.server->clock->steady_now();
        auto found = core.paces.find(key);
        if (found == core.paces.end()) found = core.paces.emplace(std::string(key), Pace{}).first;
        Pace& pace = found->second;
        if (pace.waiting) return;  // the paced write takes this change too
        // The first save for a key goes out at once. Later, with an interval of 1000 ms and the
        // last save 300 ms ago, the wait is 700 ms; rounding up keeps it from ending early or
        // becoming 0.
        if (!pace.last || now - *pace.last >= interval) {
            pace.last = now;
        } else {
            pace.waiting = true;
            wait = std::chrono::ceil<std::chrono::milliseconds>(*pace.last + interval - now);
        }
    }
    if (wait.count() == 0) {
        request();
        return;
    }
    runner_(wait, [core = core_, key = std::string(key)] {
        {
            std::lock_guard lock(core->mutex);
            if (core->server == nullptr) return;
            if (auto found = core->paces.find(key); found != core->paces.end()) {
                found->second.waiting = false;
                // The next interval counts from this paced write, not from the request that set
                // the timer.
                found->second.last = core->server->clock->steady_now();
            }
            core->requested = true;
            if (core->job_posted) return;
            core->job_posted = true;
        }
        // Already on the runner: this is the job.
        run_job(core);
    });
}

void RegistrySaver::flush() {
    Core& core = *core_;
    std::unique_lock lock(core.mutex);
    // A writer under way may have taken its copy before the caller's change, so flush waits for it
    // and then writes itself.
    core.idle.wait(lock, [&] { return !core.writing; });
    if (core.server == nullptr) return;
    // This write covers whatever a job was asked for.
    core.requested = false;
    core.writing = true;
    write_once(core, lock);
}

void RegistrySaver::run_job(const std::shared_ptr<Core>& shared) {
    Core& core = *shared;
    std::unique_lock lock(core.mutex);
    for (;;) {
        core.idle.wait(lock, [&] { return !core.writing; });
        if (!core.requested || core.server == nullptr) {
            // Cleared under the same lock as the check of `requested`, so a later request sees
            // that it must post a new job.
            core.job_posted = false;
            return;
        }
        core.requested = false;
        core.writing = true;
        write_once(core, lock);
    }
}

void RegistrySaver::write_once(Core& core, std::unique_lock<std::mutex>& lock) {
    Server& server = *core.server;
    // Released so that requests can be noted during the slow write; `writing` keeps other writers
    // out meanwhile.
    lock.unlock();
    // Whichever way this ends, the next writer may go on.
    struct Done {
        Core& core;
        std::unique_lock<std::mutex>& lock;
        ~Done() {
            lock.lock();
            core.writing = false;
            core.idle.notify_all();
        }
    } done{core, lock};

    std::vector<UnsavedChange> covered;
    PhoneStoreCopy copy;
    {
        auto state = server.state.lock();
        if (state->store.unsaved.empty()) return;
        // The changes and the copy are taken under one hold, so the copy contains exactly these
        // changes and later ones wait for the next write.
        covered = std::exchange(state->store.unsaved, {});
        copy = copy_for_save(state->store);
    }
    // Written, or a newer list is in the file already: either holds every change here.
    std::expected<void, std::string> written;
    if (auto saved = save_copy(copy); !saved) {
        written = std::unexpected(std::move(saved.error()));
        auto state = server.state.lock();
        // Newest first, since an undo may act only on the value it set. For 100 to 160 to 220,
        // going back gives 160, then 100; oldest first would skip the first undo and stop at 160.
        for (auto change = covered.rbegin(); change != covered.rend(); ++change) {
            if (change->undo) change->undo(state->store.phones);
        }
    }
    // Called without the state lock and before `writing` is cleared, so whoever waits in flush
    // finds the outcome already told.
    for (const UnsavedChange& change : covered) {
        if (change.done) change.done(written);
    }
}

RegistrySaver::Runner saves_runner(asio::any_io_executor executor) {
    return [executor = std::move(executor)](std::chrono::milliseconds after, std::function<void()> job) {
        if (after.count() <= 0) {
            asio::post(executor, std::move(job));
            return;
        }
        auto timer = std::make_shared<asio::steady_timer>(executor, after);
        // The handler holds the timer, which would otherwise be destroyed on return and cancel its
        // own wait.
        timer->async_wait([timer, job = std::move(job)](std::error_code error) {
            if (!error) job();
        });
    };
}

}  // namespace mirevo
