#pragma once
// Whether a page is reloaded after its web process ended. A web process that ended once (a
// crash, the system ending it for memory) gets its page back at once; one that cannot start
// at all (no usable GL driver, a broken engine install) would otherwise be started again and
// again for as long as the window exists, each time at once and at the cost of a CPU.
//
// Threads: whoever owns the window (the event-loop thread).
#include <chrono>
#include <cstddef>
#include <deque>

namespace mirevo {

class PageReloads {
public:
    using Clock = std::chrono::steady_clock;
    // At most this many reloads within the span; the next end within it leaves the page
    // unloaded (the next build of the windows starts afresh).
    static constexpr std::size_t limit = 3;
    static constexpr std::chrono::seconds span{60};

    // Whether the page whose web process ended at `now` is reloaded; counts the reload.
    [[nodiscard]] bool allow(Clock::time_point now);

private:
    std::deque<Clock::time_point> reloads_;
};

}  // namespace mirevo
