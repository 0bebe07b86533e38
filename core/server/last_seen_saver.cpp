#include "core/server/last_seen_saver.hpp"

#include <algorithm>
#include <utility>

#include "core/server/guarded.hpp"
#include "core/server/server.hpp"

namespace mirevo {

LastSeenSaver::LastSeenSaver(Server& server, Runner runner) : runner_(std::move(runner)) { core_->server = &server; }

LastSeenSaver::~LastSeenSaver() {
    try {
        flush();
    } catch (const LockPoisoned&) {
        // The state is broken already: the stamps it holds cannot be put back either.
    }
    std::lock_guard lock(core_->mutex);
    core_->server = nullptr;
    core_->queued.clear();
}

void LastSeenSaver::queue(LastSeenSave save) {
    Core& core = *core_;
    if (!runner_) {
        save_last_seen(*core.server, save);
        return;
    }
    {
        std::lock_guard lock(core.mutex);
        core.queued.push_back(std::move(save));
        if (core.job_posted) return;  // the job takes it with its next batch
        core.job_posted = true;
    }
    runner_([core = core_] { run_job(core); });
}

void LastSeenSaver::flush() {
    Core& core = *core_;
    std::unique_lock lock(core.mutex);
    core.idle.wait(lock, [&] { return !core.writing; });
    if (core.queued.empty() || core.server == nullptr) return;
    core.writing = true;
    write_batch(core, lock, std::exchange(core.queued, {}));
}

void LastSeenSaver::run_job(const std::shared_ptr<Core>& shared) {
    Core& core = *shared;
    std::unique_lock lock(core.mutex);
    for (;;) {
        core.idle.wait(lock, [&] { return !core.writing; });
        if (core.queued.empty() || core.server == nullptr) {
            core.job_posted = false;
            return;
        }
        core.writing = true;
        write_batch(core, lock, std::exchange(core.queued, {}));
    }
}

void LastSeenSaver::write_batch(Core& core, std::unique_lock<std::mutex>& lock, std::vector<LastSeenSave> batch) {
    Server& server = *core.server;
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
    // Newest first: a failed write puts the stamps back from the last one made.
    std::ranges::sort(batch, [](const LastSeenSave& a, const LastSeenSave& b) { return a.copy.number > b.copy.number; });
    // Written, or a newer list is in the file already: either holds every stamp here.
    if (save_copy(batch.front().copy)) return;
    for (const LastSeenSave& save : batch) restore_last_seen(server, save);
}

}  // namespace mirevo
