/*
 * Runs the update commands on top of Updates and repeats its daily check. Checks and installs go
 * to the blocking pool, where each task holds its own reference to Updates and its reply slot,
 * while status is answered on the calling thread. The periodic loop takes its step, clock and wait
 * as arguments, and the shorter overload supplies the real step and wait.
 */
#include "app/updates/update_commands.hpp"

#include <condition_variable>
#include <mutex>

namespace mirevo::updates {

UpdateCommandBodies::UpdateCommandBodies(std::shared_ptr<Updates> updates, std::shared_ptr<TaskRunner> blocking)
    : updates_(std::move(updates)), blocking_(std::move(blocking)) {}

void UpdateCommandBodies::check_update(ReplySlot reply) {
    blocking_->spawn([updates = updates_, reply = std::move(reply)]() mutable {
        const auto checked = updates->check_for_update();
        if (checked) {
            reply.answer(nlohmann::ordered_json(nullptr));
        } else {
            reply.answer(std::unexpected(checked.error()));
        }
    });
}

void UpdateCommandBodies::install_update(std::string version, ReplySlot reply) {
    blocking_->spawn([updates = updates_, version = std::move(version), reply = std::move(reply)]() mutable {
        const auto installed = updates->install_update(version);
        // A successful install ends the program before it could answer; an answer that is
        // not an error never comes.
        if (!installed) reply.answer(std::unexpected(installed.error()));
    });
}

void UpdateCommandBodies::update_status(ReplySlot reply) { reply.answer(updates_->update_status()); }

// The first comparison also guards the unsigned subtraction. After a check at 1000000, the next is
// due from 1086400 on, not at 1086399; at 999999 it is due too, where the difference would wrap.
bool check_due(std::optional<std::uint64_t> last_check, std::uint64_t now) {
    if (!last_check) return true;
    return now < *last_check || now - *last_check >= check_interval_seconds;
}

void run_periodic_checks(const std::function<void()>& step, const platform::Clock& clock, std::stop_token stop,
                         const CheckWait& wait) {
    std::optional<std::uint64_t> last_check;
    while (!stop.stop_requested()) {
        if (check_due(last_check, clock.unix_now())) {
            step();
            // Read again after the step, so a slow check does not shorten the day that follows.
            last_check = clock.unix_now();
        }
        if (!wait(stop, check_wake_interval)) return;
    }
}

void run_periodic_checks(Updates& updates, const platform::Clock& clock, std::stop_token stop) {
    run_periodic_checks([&updates] { updates.periodic_step(); }, clock, std::move(stop), [](std::stop_token token, std::chrono::seconds interval) {
        std::mutex mutex;
        // The _any variant is the one that can wait on a stop token. The predicate is never true,
        // so a spurious wake-up does not end the wait early.
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        (void)woken.wait_for(lock, token, interval, [] { return false; });
        return !token.stop_requested();
    });
}

}  // namespace mirevo::updates
