#pragma once
// A clock that only moves when a test says so. Thread-safe.
#include <atomic>
#include <chrono>

#include "platform/clock.hpp"

namespace mirevo::platform {

class FakeClock final : public Clock {
public:
    explicit FakeClock(std::uint64_t unix_seconds = 1'700'000'000) : unix_(unix_seconds) {}

    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_ns_.load()));
    }
    std::uint64_t unix_now() const override { return unix_.load(); }

    // Moves both clocks forward.
    void advance(std::chrono::nanoseconds by) {
        steady_ns_ += by.count();
        unix_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(by).count());
    }
    void set_unix(std::uint64_t seconds) { unix_ = seconds; }

private:
    // Starts well away from zero so that "now minus a window" never underflows.
    std::atomic<std::int64_t> steady_ns_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
    std::atomic<std::uint64_t> unix_;
};

}  // namespace mirevo::platform
