// How often a page comes back after its web process ended: at once, but not for ever.
#include "app/shell/page_reloads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace mirevo {
namespace {

using std::chrono::seconds;

struct ReloadCase {
    std::string name;
    // Each end is paired by index with the answer in the list below; equal numbers are ends at the
    // same moment.
    std::vector<int> ends_at;  // seconds from the first end
    std::vector<bool> reloaded;
};

class PageReloadsCases : public ::testing::TestWithParam<ReloadCase> {};

TEST_P(PageReloadsCases, ReloadsAtOnceButNotForEver) {
    const auto& c = GetParam();
    PageReloads reloads;
    // An hour past the clock's zero, so that looking a minute back from any end stays clear of a
    // default time point.
    const auto start = PageReloads::Clock::time_point{} + std::chrono::hours(1);
    std::vector<bool> got;
    for (int at : c.ends_at) got.push_back(reloads.allow(start + seconds(at)));
    EXPECT_EQ(got, c.reloaded);
}

// At most three reloads count within a minute. With ends at 0, 10, 20 the one at 59 is refused; at
// 60 the first is a full minute old and makes room; at 61 those at 10, 20 and 60 fill the count
// again.
INSTANTIATE_TEST_SUITE_P(
    Ends, PageReloadsCases,
    ::testing::Values(
        ReloadCase{"OneEnd", {0}, {true}},
        ReloadCase{"AProcessThatNeverStartsStopsAfterThree", {0, 0, 1, 1, 2}, {true, true, true, false, false}},
        ReloadCase{"EndsAMinuteApartAlwaysReload", {0, 60, 120, 180, 240}, {true, true, true, true, true}},
        ReloadCase{"TheOldestReloadLeavesTheCountAMinuteLater", {0, 10, 20, 59, 60, 61}, {true, true, true, false, true, false}},
        ReloadCase{"ARefusalIsNotCounted", {0, 1, 2, 3, 4, 60, 61, 62}, {true, true, true, false, false, true, true, true}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mirevo
