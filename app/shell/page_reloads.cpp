/*
 * Limits page reloads by a sliding window of their times.
 */
#include "app/shell/page_reloads.hpp"

namespace mirevo {

bool PageReloads::allow(Clock::time_point now) {
    while (!reloads_.empty() && now - reloads_.front() >= span) reloads_.pop_front();
    // After reloads at 0, 10 and 20 s, an end at 30 s is refused and not recorded; one at 60 s
    // passes, as the first has expired.
    if (reloads_.size() >= limit) return false;
    reloads_.push_back(now);
    return true;
}

}  // namespace mirevo
