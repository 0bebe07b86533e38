/*
 * Pins down two tray decisions with tables of cases: what a click on the icon does to the flyout,
 * and how the icon's reported rectangle turns into physical pixels. Each row goes through one
 * parameterised body, and its name becomes the test's suffix. Time comes from a fake clock moved
 * by hand, so the border of the click guard is exact to the millisecond.
 */
#include "app/shell/tray_click.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/fake/fake_clock.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;
using Action = TrayClickAction;

struct ClickCase {
    const char* name;
    TrayClick click;
    bool exists;
    bool visible;
    std::optional<std::chrono::milliseconds> hidden_ago;  // negative: the hide time lies ahead
    Action action;
    bool hide_time_taken;
};

class TrayClickTest : public ::testing::TestWithParam<ClickCase> {};

TEST_P(TrayClickTest, Decides) {
    const ClickCase& c = GetParam();
    platform::FakeClock clock;
    const auto now = clock.steady_now();
    int taken = 0;
    // Counts its calls because taking a hide time can use it up: a click decided without it must
    // leave it alone, and one that needs it takes it once.
    const TakeHiddenAt take = [&]() -> std::optional<std::chrono::steady_clock::time_point> {
        ++taken;
        if (!c.hidden_ago) return std::nullopt;
        // A negative age gives a time after now: -50ms yields now + 50ms.
        return now - *c.hidden_ago;
    };
    EXPECT_EQ(decide_tray_click(c.click, c.exists, c.visible, take, now), c.action);
    EXPECT_EQ(taken, c.hide_time_taken ? 1 : 0);
}

constexpr TrayClick left{TrayButton::Left, ClickPhase::Release};

// Only a left release on an existing, hidden flyout asks for the hide time. The guard covers ages
// below 400 ms, so 399 is ignored and 400 opens; a time still ahead is guarded too.
INSTANTIATE_TEST_SUITE_P(
    Clicks, TrayClickTest,
    ::testing::Values(
        ClickCase{"LeftOpens", left, true, false, std::nullopt, Action::ShowFlyout, true},
        ClickCase{"LeftWhileVisibleHides", left, true, true, 10ms, Action::HideFlyout, false},
        ClickCase{"NoFlyout", left, false, false, std::nullopt, Action::Ignore, false},
        ClickCase{"GuardRightAfterHide", left, true, false, 0ms, Action::Ignore, true},
        ClickCase{"Guard399ms", left, true, false, 399ms, Action::Ignore, true},
        ClickCase{"Opens400ms", left, true, false, 400ms, Action::ShowFlyout, true},
        ClickCase{"OpensLater", left, true, false, 5000ms, Action::ShowFlyout, true},
        ClickCase{"HideTimeAheadHolds", left, true, false, -50ms, Action::Ignore, true},
        ClickCase{"Press", {TrayButton::Left, ClickPhase::Press}, true, false, std::nullopt, Action::Ignore, false},
        ClickCase{"DoubleClick", {TrayButton::Left, ClickPhase::DoubleClick}, true, true, std::nullopt, Action::Ignore,
                  false},
        ClickCase{"Right", {TrayButton::Right, ClickPhase::Release}, true, false, std::nullopt, Action::Ignore, false},
        ClickCase{"Middle", {TrayButton::Middle, ClickPhase::Release}, true, false, std::nullopt, Action::Ignore,
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// The click that took the focus away hides the flyout and is swallowed; the next one opens it.
TEST(TrayClick, HideTimeIsConsumedByTheGuardedClick) {
    platform::FakeClock clock;
    std::optional<std::chrono::steady_clock::time_point> hidden_at = clock.steady_now();
    // Hands the time out once and leaves none behind. The second click comes 170 ms after the
    // hide, still inside the guard, and opens only because the time is gone.
    const TakeHiddenAt take = [&] { return std::exchange(hidden_at, std::nullopt); };
    clock.advance(120ms);
    EXPECT_EQ(decide_tray_click(left, true, false, take, clock.steady_now()), Action::Ignore);
    clock.advance(50ms);
    EXPECT_EQ(decide_tray_click(left, true, false, take, clock.steady_now()), Action::ShowFlyout);
}

struct RectCase {
    const char* name;
    TrayRect reported;
    RectUnits units;
    std::optional<double> scale;
    TrayRect physical;
};

class TrayRectTest : public ::testing::TestWithParam<RectCase> {};

TEST_P(TrayRectTest, Physical) {
    EXPECT_EQ(physical_tray_rect(GetParam().reported, GetParam().units, GetParam().scale), GetParam().physical);
}

// The scale applies to position and size alike, but only to logical units; without a scale they
// pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    Rects, TrayRectTest,
    ::testing::Values(RectCase{"LogicalScaled", {10, 20, 24, 24}, RectUnits::Logical, 2.0, {20, 40, 48, 48}},
                      RectCase{"LogicalNoScale", {10, 20, 24, 24}, RectUnits::Logical, std::nullopt, {10, 20, 24, 24}},
                      RectCase{"PhysicalAsIs", {10, 20, 24, 24}, RectUnits::Physical, 2.0, {10, 20, 24, 24}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirevo
