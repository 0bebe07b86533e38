#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "app/updates/update_commands.hpp"
#include "platform/fake/fake_clock.hpp"
#include "tests/app/updates/signing_keys.hpp"
#include "tests/support/blocked_thread.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/temp_folder.hpp"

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

// The program's own loop and wait, with a "direct" install that checks the tests' HTTPS
// server: the check at start runs, the loop falls asleep in its hourly wait, and a stop then
// ends it at once (a wait that ignored the stop would sleep on for the hour).
TEST(PeriodicChecks, AStopEndsTheProgramsWaitAtOnce) {
    test::SigningKey key("periodic");
    ASSERT_TRUE(key.ok()) << "minisign could not make a key pair";
    test::TempFolder files("mirevo-periodic");
    auto https = std::make_shared<testing::HttpsTestServer>();
    https->serve("/dl/desktop/v3/latest.json",
                 testing::HttpsReply{.body = R"({"version":"1.1.0","notes":"","pub_date":"2026-12-01T00:00:00Z",)"
                                           R"("protocol":3,"platforms":{}})"});
    UpdateOptions options;
    options.kind = InstallKind::direct;
    options.current_version = "1.1.0";
    options.public_key = key.public_key();
    options.download_host = https->host();
    options.off_marker = files.path() / "automatic-updates-off";
    options.download_folder = files.path() / "downloads";
    options.http.extra_ca_file = https->ca_file();
    options.check_timeout = 30s;
    auto checked = std::make_shared<std::atomic<int>>(0);
    UpdateHooks hooks;
    hooks.emit_update_changed = [checked] { ++*checked; };
    auto updates = std::make_shared<Updates>(std::move(options), std::move(hooks));
    auto clock = std::make_shared<platform::FakeClock>();

    test::WatchedThread loop([updates, clock, https](std::stop_token stop) {
        run_periodic_checks(*updates, *clock, std::move(stop));
    });
    ASSERT_TRUE(https->wait_for_requests(1, 30s));
    ASSERT_TRUE(loop.wait_until_asleep());
    EXPECT_EQ(*checked, 1) << "the check at start did not finish";
    EXPECT_TRUE(loop.stop_and_wait(30s)) << "the wait went on after the stop";
    EXPECT_EQ(https->requests().size(), 1u);
}

}  // namespace
}  // namespace mirevo::updates
