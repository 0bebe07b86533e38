#pragma once
// The clock the portable code is handed, so that tests can move time by hand.
#include <chrono>
#include <cstdint>
#include <memory>

namespace mirevo::platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time, for deadlines and rate windows.
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    // Whole seconds since 1970-01-01 00:00 UTC from the precise system time; 0 before 1970.
    virtual std::uint64_t unix_now() const = 0;
};

// The real clocks of the system.
std::shared_ptr<Clock> system_clock();

}  // namespace mirevo::platform
