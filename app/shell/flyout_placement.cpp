/*
 * Works out the flyout's size in logical pixels and its position in physical ones. The size is
 * bounded first, then multiplied by the scale, and the position follows from the icon and a
 * monitor, or from the primary monitor's corner without an icon.
 */
#include "app/shell/flyout_placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mirevo {
namespace {

// Limited while still a double, because converting a value outside the integer's range is
// undefined.
std::int32_t to_pixel(double value) {
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);
    constexpr double low = std::numeric_limits<std::int32_t>::min();
    constexpr double high = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(rounded, low, high));
}

// Limits `value` to [low, high], or leaves it when the range is empty (work area too small).
double limit(double value, double low, double high) {
    // std::clamp is undefined when the bounds are crossed.
    if (high < low) return value;
    return std::clamp(value, low, high);
}

double clamp_or_low(double value, double low, double high) {
    // NaN sizes from the page would poison everything after; take the lower bound.
    if (std::isnan(value)) return low;
    return std::clamp(value, low, high);
}

}  // namespace

FlyoutPlacement place_flyout(double height, std::optional<double> width, const FlyoutGeometry& geometry) {
    const double s = geometry.scale.value_or(1.0);
    FlyoutPlacement placement;
    placement.width = clamp_or_low(width.value_or(flyout_default_width), flyout_min_width, flyout_max_width);
    placement.height = clamp_or_low(height, flyout_min_height, flyout_max_height);

    const double wp = placement.width * s;
    const double hp = placement.height * s;
    const double m = flyout_margin * s;

    if (!geometry.tray_rect) {
        if (!geometry.primary_monitor) return placement;
        const WorkArea& area = *geometry.primary_monitor;
        placement.position = FlyoutPosition{to_pixel(area.x + area.width - wp - m), to_pixel(area.y + area.height - hp - m)};
        return placement;
    }

    const TrayRect& icon = *geometry.tray_rect;
    // With scale 1, an icon at x 1000, y 1050, 24 wide, and a flyout of 330 by 400: x0 is 1000 +
    // 12 - 165 = 847 and above is 1050 - 400 - 12 = 638.
    const double x0 = icon.x + icon.width / 2 - wp / 2;
    const double above = icon.y - hp - m;

    const std::optional<WorkArea>& monitor = geometry.current_monitor ? geometry.current_monitor : geometry.primary_monitor;
    if (!monitor) {
        placement.position = FlyoutPosition{to_pixel(x0), to_pixel(above)};
        return placement;
    }
    const WorkArea& area = *monitor;
    // An icon at y 0, 24 high, under a work area starting at 30: above is negative, so top is 0 +
    // 24 + 12 = 36, which the limit below raises to 42.
    const double top = above < area.y ? icon.y + icon.height + m : above;
    const double left = limit(x0, area.x + m, area.x + area.width - wp - m);
    const double y = limit(top, area.y + m, area.y + area.height - hp - m);
    placement.position = FlyoutPosition{to_pixel(left), to_pixel(y)};
    return placement;
}

}  // namespace mirevo
