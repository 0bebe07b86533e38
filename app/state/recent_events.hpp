#pragma once
// The recent-events log: the last 60 connection steps, each with its time, kept in memory
// only. Problem and crash reports send them as breadcrumbs, so that a report shows what
// happened on the link shortly before. The lines are short tokens ("paired",
// "session_end:timeout", "bt:wake"), never sentences, and never carry a secret.
//
// Threads: any thread appends and reads at once; the mutex is held for a few instructions
// (one clock read, one copy) and nothing else is locked while it is held.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"

namespace mirevo {

inline constexpr std::size_t recent_events_capacity = 60;

struct RecentEvent {
    std::uint64_t time = 0;  // Unix seconds; 0 for a clock set before 1970
    std::string message;
    bool operator==(const RecentEvent&) const = default;
};

class RecentEvents {
public:
    explicit RecentEvents(std::shared_ptr<platform::Clock> clock);
    RecentEvents(const RecentEvents&) = delete;
    RecentEvents& operator=(const RecentEvents&) = delete;

    // Appends the line; at capacity the oldest one goes first.
    void log_event(std::string message);
    void log_event_str(std::string_view message) { log_event(std::string(message)); }

    // A copy of every entry, oldest first.
    [[nodiscard]] std::vector<RecentEvent> entries() const;

private:
    const std::shared_ptr<platform::Clock> clock_;
    mutable std::mutex mutex_;
    std::deque<RecentEvent> entries_;
};

// The program's one log, on the system clock, created empty at first use and never saved.
[[nodiscard]] const std::shared_ptr<RecentEvents>& process_recent_events();

}  // namespace mirevo
