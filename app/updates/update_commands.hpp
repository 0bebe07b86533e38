#pragma once
// The commands check_update, install_update and update_status over Updates, and the daily
// check.
//
// Threads. The dispatcher starts each command as a task on the runtime; a check and an
// install block on the network, so they move on to the blocking pool (`blocking`), and
// update_status answers at once on the runtime thread. The daily check runs on a thread of
// its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "app/commands/command_bodies.hpp"
#include "app/commands/task_runner.hpp"
#include "app/updates/updater.hpp"
#include "platform/clock.hpp"

namespace mirevo::updates {

class UpdateCommandBodies final : public UpdateCommands {
public:
    UpdateCommandBodies(std::shared_ptr<Updates> updates, std::shared_ptr<TaskRunner> blocking);

    void check_update(ReplySlot reply) override;           // null or the error text
    void install_update(std::string version, ReplySlot reply) override;  // the error text
    void update_status(ReplySlot reply) override;

private:
    std::shared_ptr<Updates> updates_;
    std::shared_ptr<TaskRunner> blocking_;
};

// A day between checks, counted on the wall clock from the end of the last check, so that
// time spent suspended counts: a laptop that slept through a day checks within an hour of
// waking.
inline constexpr std::uint64_t check_interval_seconds = 86'400;
inline constexpr std::chrono::seconds check_wake_interval{3'600};

// Whether a check is due at `now` (Unix seconds): none has run yet, a day has passed since
// the last, or the clock was set back to before it.
[[nodiscard]] bool check_due(std::optional<std::uint64_t> last_check, std::uint64_t now);

// Waits up to the interval; false when `stop` was requested (the loop then ends).
using CheckWait = std::function<bool(std::stop_token, std::chrono::seconds)>;

// The daily loop: runs `step` at once, then wakes every check_wake_interval and runs it again
// once check_due holds, the day counted from the end of the last step. Runs until `stop`.
void run_periodic_checks(const std::function<void()>& step, const platform::Clock& clock, std::stop_token stop,
                         const CheckWait& wait);
// The daily check of the program: the loop with Updates::periodic_step and a real wait on
// the stop token.
void run_periodic_checks(Updates& updates, const platform::Clock& clock, std::stop_token stop);

}  // namespace mirevo::updates
