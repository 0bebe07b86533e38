#include "app/state/recent_events.hpp"

namespace mirevo {

RecentEvents::RecentEvents(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {}

void RecentEvents::log_event(std::string message) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= recent_events_capacity) entries_.pop_front();
    // Read under the lock, so that the times of the list never go backwards by the order
    // in which two threads happened to take it.
    entries_.push_back(RecentEvent{clock_->unix_now(), std::move(message)});
}

std::vector<RecentEvent> RecentEvents::entries() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

const std::shared_ptr<RecentEvents>& process_recent_events() {
    static const std::shared_ptr<RecentEvents> log = std::make_shared<RecentEvents>(platform::system_clock());
    return log;
}

}  // namespace mirevo
