#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/updates/update_commands.hpp"
#include "platform/fake/fake_clock.hpp"

namespace mirevo::updates {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicChecks, DueAfterADayOnTheWallClockOrWhenItWentBack) {
    constexpr std::uint64_t last = 1'700'000'000;
    EXPECT_TRUE(check_due(std::nullopt, last));
    EXPECT_FALSE(check_due(last, last));
    EXPECT_FALSE(check_due(last, last + check_interval_seconds - 1));
    EXPECT_TRUE(check_due(last, last + check_interval_seconds));
    EXPECT_TRUE(check_due(last, last + 3 * check_interval_seconds));
    EXPECT_TRUE(check_due(last, last - 1));
}

// Runs the loop with a wait that moves the wall clock by the next of `jumps` (seconds, may be
// negative) and stops when they run out; gives the clock's readings at each step.
std::vector<std::int64_t> steps_over(const std::vector<std::int64_t>& jumps) {
    platform::FakeClock clock(1'700'000'000);
    std::vector<std::int64_t> steps;
    std::vector<std::chrono::seconds> waits;
    std::size_t next = 0;
    std::stop_source stop;
    run_periodic_checks([&] { steps.push_back(static_cast<std::int64_t>(clock.unix_now()) - 1'700'000'000); }, clock,
                        stop.get_token(), [&](std::stop_token, std::chrono::seconds interval) {
                            waits.push_back(interval);
                            if (next == jumps.size()) return false;
                            clock.set_unix(static_cast<std::uint64_t>(static_cast<std::int64_t>(clock.unix_now()) +
                                                                      jumps[next++]));
                            return true;
                        });
    for (const auto wait : waits) EXPECT_EQ(wait, check_wake_interval);
    return steps;
}

TEST(PeriodicChecks, ChecksAtOnceThenDailyOnHourlyWakes) {
    const std::vector<std::int64_t> hours(49, 3600);
    EXPECT_EQ(steps_over(hours), (std::vector<std::int64_t>{0, 86'400, 172'800}));
}

TEST(PeriodicChecks, ASuspendedDayIsNoticedAtTheNextWake) {
    // Three hourly wakes, then a wake three days later (the machine slept), then one more.
    EXPECT_EQ(steps_over({3600, 3600, 3600, 3 * 86'400, 3600}), (std::vector<std::int64_t>{0, 3 * 3600 + 3 * 86'400}));
}

TEST(PeriodicChecks, AClockSetBackChecksOnceAndCountsFromThere) {
    EXPECT_EQ(steps_over({3600, -7200, 3600, 3600}), (std::vector<std::int64_t>{0, -3600}));
}

TEST(PeriodicChecks, AStopEndsTheProgramsWaitAtOnce) {
    platform::FakeClock clock;
    UpdateOptions options;
    options.kind = InstallKind::local;
    Updates updates(std::move(options), UpdateHooks{});
    std::stop_source stop;
    std::thread loop([&] { run_periodic_checks(updates, clock, stop.get_token()); });
    stop.request_stop();
    loop.join();  // a wait that ignored the stop would hang here for an hour
}

}  // namespace
}  // namespace mirevo::updates
