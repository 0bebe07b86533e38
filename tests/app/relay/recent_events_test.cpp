// The recent-events log.
#include <gtest/gtest.h>

#include "app/state/recent_events.hpp"
#include "platform/fake/fake_clock.hpp"

namespace mirevo {
namespace {

TEST(RecentEvents, KeepsTheLastSixtyOldestFirst) {
    auto clock = std::make_shared<platform::FakeClock>(1'700'000'000);
    RecentEvents log(clock);
    for (int i = 0; i < 61; ++i) {
        log.log_event("line " + std::to_string(i));
        clock->advance(std::chrono::seconds(1));
    }
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 60u);
    EXPECT_EQ(entries.front(), (RecentEvent{1'700'000'001, "line 1"}));
    EXPECT_EQ(entries.back(), (RecentEvent{1'700'000'060, "line 60"}));
}

TEST(RecentEvents, EntriesOfOneSecondKeepTheirOrder) {
    auto clock = std::make_shared<platform::FakeClock>(0);  // the clock's answer before 1970
    RecentEvents log(clock);
    // Both entries get time 0, so their order can come just from the order of the calls, which
    // here go through both logging methods.
    log.log_event_str("bt:wake");
    log.log_event("paired");
    EXPECT_EQ(log.entries(), (std::vector<RecentEvent>{{0, "bt:wake"}, {0, "paired"}}));
}

TEST(RecentEvents, TheProcessLogIsOneObject) {
    EXPECT_EQ(process_recent_events().get(), process_recent_events().get());
}

}  // namespace
}  // namespace mirevo
