#pragma once
// Input refusal notices: when the system keeps injected input out of the window in front
// (its program runs elevated and this one does not), the injector calls `on_input_blocked`
// for every refused send and `on_input_unblocked` at the first send that goes through
// again; a watcher ends a refusal by itself once the window in front is no longer elevated.
// Together they keep the server's record of the blocking program, the application's notice
// "input_blocked", a toast, one telemetry event per episode and a line of the recent-events
// log.
//
// An episode begins at a refusal that finds no blocking program recorded in the server and
// ends when the record is cleared: by `on_input_unblocked`, by the watcher, or by the server
// when its last phone session ends.
//
// Threads: BlockedCallback is used on the input thread only; the clearing steps also run on
// the watcher's thread. Both reach shared state only through RefusalHost.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/input/input_shell.hpp"
#include "platform/clock.hpp"
#include "platform/foreground.hpp"

namespace mirevo {

inline constexpr std::string_view input_blocked_notice = "input_blocked";
inline constexpr std::string_view blocked_toast_tag = "blocked";
// While every connected phone can type over Bluetooth, the toast waits this long into an episode.
inline constexpr std::chrono::seconds bluetooth_toast_delay{25};
// Toasts of refusals are at least this far apart, across episodes too.
inline constexpr std::chrono::seconds refusal_toast_spacing{5};
// How often the watcher looks at the window in front.
inline constexpr std::chrono::seconds unblock_watch_interval{1};

// The name shown for a blocking program: none becomes empty, "Taskmgr" (exactly) "Task Manager".
[[nodiscard]] std::string blocked_display_name(const std::optional<std::string>& program);

// Tells the watcher that an episode began, so that between episodes it sleeps without a
// timer (a tray program at rest wakes for nothing) and looks at the window in front only
// while a refusal is recorded. Any thread.
class UnblockWake {
public:
    void episode_began();
    // Until episode_began (since the last wait) or a stop; false at a stop.
    [[nodiscard]] bool wait(std::stop_token stop);

private:
    std::mutex mutex_;
    std::condition_variable_any woken_;
    bool pending_ = false;
};

// The refusal callback's own state: when the episode began and when the last toast passed
// the gate. One per run of the program, owned by the injector's blocked callback.
class BlockedCallback {
public:
    // `wake`: the watcher's, told when an episode begins; none for a watcher that looks
    // every round.
    BlockedCallback(std::shared_ptr<RefusalHost> host, std::shared_ptr<const platform::Clock> clock,
                    std::shared_ptr<UnblockWake> wake = nullptr);

    // One refused send; `program` is the foreground window's program name, if found.
    void on_input_blocked(const std::optional<std::string>& program);

private:
    std::shared_ptr<RefusalHost> host_;
    std::shared_ptr<const platform::Clock> clock_;
    std::shared_ptr<UnblockWake> wake_;
    std::chrono::steady_clock::time_point episode_start_;
    std::optional<std::chrono::steady_clock::time_point> last_toast_;
};

// The first send that went through after refused ones: the clearing steps; without `App`
// only "changed" is emitted.
void on_input_unblocked(RefusalHost& host);

// Ends a refusal on the application's side: clears the notice "input_blocked" (other notices
// stay), the server's record and the notice kind's time, removes the toast, emits "changed".
void clear_input_refusal(RefusalHost& host);

// One round of the watcher: clears the refusal when one is recorded, a window is in front and
// it is not elevated. True when it cleared.
bool check_input_unblocked(RefusalHost& host, const platform::Foreground& foreground);

// The watcher thread's body: a round every `interval` while a refusal is recorded, until
// `stop` is requested, which ends a wait at once. With a `wake` it sleeps while none is
// recorded, until the wake tells it of an episode; without one it looks every round.
void watch_input_unblocked(std::stop_token stop, std::shared_ptr<RefusalHost> host,
                           std::shared_ptr<const platform::Foreground> foreground,
                           std::chrono::milliseconds interval = unblock_watch_interval,
                           std::shared_ptr<UnblockWake> wake = nullptr);

}  // namespace mirevo
