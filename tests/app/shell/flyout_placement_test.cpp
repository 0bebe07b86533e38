#include "app/shell/flyout_placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace mirevo {
namespace {

struct PlaceCase {
    const char* name;
    double height;
    std::optional<double> width;
    FlyoutGeometry geometry;
    FlyoutPlacement placement;
};

class FlyoutPlacementTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(FlyoutPlacementTest, Places) {
    EXPECT_EQ(place_flyout(GetParam().height, GetParam().width, GetParam().geometry), GetParam().placement);
}

// A 1920 x 1080 screen with a 40-pixel taskbar at the bottom, and its icon near the right.
constexpr WorkArea bottom_bar{0, 0, 1920, 1040};
constexpr TrayRect bottom_icon{1700, 1048, 24, 24};
// The taskbar at the top.
constexpr WorkArea top_bar{0, 40, 1920, 1040};
constexpr TrayRect top_icon{1700, 8, 24, 24};

INSTANTIATE_TEST_SUITE_P(
    Geometry, FlyoutPlacementTest,
    ::testing::Values(
        // Centred above the icon (x = 1712 - 165); 12 px above it would reach below the work
        // area less its margin, so the top is held at 1040 - 260 - 12.
        PlaceCase{"AboveTheIcon", 260, std::nullopt, {1.0, bottom_icon, bottom_bar, std::nullopt},
                  {330, 260, FlyoutPosition{1547, 768}}},
        // Above the icon would start above the work area: one margin below the icon (44),
        // then held one margin inside the work area (40 + 12).
        PlaceCase{"BelowWhenTaskbarOnTop", 260, std::nullopt, {1.0, top_icon, top_bar, std::nullopt},
                  {330, 260, FlyoutPosition{1547, 52}}},
        PlaceCase{"BelowTallIcon", 260, std::nullopt, {1.0, TrayRect{1700, 8, 24, 40}, top_bar, std::nullopt},
                  {330, 260, FlyoutPosition{1547, 60}}},
        PlaceCase{"PushedInsideRightEdge", 260, 300, {1.0, TrayRect{1900, 1048, 20, 24}, bottom_bar, std::nullopt},
                  {300, 260, FlyoutPosition{1920 - 300 - 12, 768}}},
        PlaceCase{"PushedInsideLeftEdge", 260, 300, {1.0, TrayRect{0, 1048, 20, 24}, bottom_bar, std::nullopt},
                  {300, 260, FlyoutPosition{12, 768}}},
        PlaceCase{"WidthClampedHigh", 200, 500, {1.0, std::nullopt, std::nullopt, std::nullopt}, {360, 200, std::nullopt}},
        PlaceCase{"WidthClampedLow", 200, 100, {1.0, std::nullopt, std::nullopt, std::nullopt}, {280, 200, std::nullopt}},
        PlaceCase{"HeightClampedLow", 50, std::nullopt, {1.0, std::nullopt, std::nullopt, std::nullopt},
                  {330, 120, std::nullopt}},
        PlaceCase{"HeightClampedHigh", 5000, std::nullopt, {1.0, std::nullopt, std::nullopt, std::nullopt},
                  {330, 640, std::nullopt}},
        PlaceCase{"NotANumberHeight", std::nan(""), std::nullopt, {1.0, std::nullopt, std::nullopt, std::nullopt},
                  {330, 120, std::nullopt}},
        // Scale 2: physical size 660 x 520, margin 24.
        PlaceCase{"Scaled", 260, std::nullopt,
                  {2.0, TrayRect{3400, 2096, 48, 48}, WorkArea{0, 0, 3840, 2080}, std::nullopt},
                  {330, 260, FlyoutPosition{3424 - 330, 2080 - 520 - 24}}},
        PlaceCase{"NoMonitorUsesWantedPosition", 260, std::nullopt, {1.0, bottom_icon, std::nullopt, std::nullopt},
                  {330, 260, FlyoutPosition{1547, 776}}},
        PlaceCase{"PrimaryWhenNoCurrentMonitor", 260, std::nullopt, {1.0, top_icon, std::nullopt, top_bar},
                  {330, 260, FlyoutPosition{1547, 52}}},
        PlaceCase{"CurrentMonitorWins", 260, std::nullopt, {1.0, top_icon, top_bar, bottom_bar},
                  {330, 260, FlyoutPosition{1547, 52}}},
        // A work area narrower than the flyout and its margins leaves that axis alone.
        PlaceCase{"TinyWorkAreaNotLimited", 260, std::nullopt,
                  {1.0, TrayRect{100, 500, 20, 20}, WorkArea{0, 0, 200, 2000}, std::nullopt},
                  {330, 260, FlyoutPosition{-55, 228}}},
        PlaceCase{"HalfPixelsRound", 260, 331, {1.0, TrayRect{1000, 1000, 2, 1}, std::nullopt, std::nullopt},
                  {331, 260, FlyoutPosition{836, 728}}},
        PlaceCase{"FarOffRectClampsToInt32", 260, std::nullopt,
                  {1.0, TrayRect{1e12, -1e12, 0, 0}, std::nullopt, std::nullopt},
                  {330, 260, FlyoutPosition{std::numeric_limits<std::int32_t>::max(),
                                            std::numeric_limits<std::int32_t>::min()}}},
        PlaceCase{"NotANumberRectGivesZero", 260, std::nullopt,
                  {1.0, TrayRect{std::nan(""), std::nan(""), 0, 0}, std::nullopt, std::nullopt},
                  {330, 260, FlyoutPosition{0, 0}}},
        // Without an icon rectangle: the bottom-right corner of the primary work area.
        PlaceCase{"NoRectBottomRight", 260, std::nullopt, {1.0, std::nullopt, top_bar, bottom_bar},
                  {330, 260, FlyoutPosition{1920 - 330 - 12, 1040 - 260 - 12}}},
        PlaceCase{"NoRectScaledBottomRight", 200, 300, {2.0, std::nullopt, std::nullopt, WorkArea{0, 0, 3840, 2080}},
                  {300, 200, FlyoutPosition{3840 - 600 - 24, 2080 - 400 - 24}}},
        PlaceCase{"NoRectNoPrimaryOnlySizes", 260, std::nullopt, {1.0, std::nullopt, bottom_bar, std::nullopt},
                  {330, 260, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirevo
