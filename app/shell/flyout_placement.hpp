#pragma once
// Where the flyout goes and how big it is: sized to its content within fixed bounds, centred
// above the tray icon (below it when the taskbar is at the top), pushed inside the work area
// with a margin. Pure arithmetic; the window code supplies the monitors and applies the result.
#include <cstdint>
#include <optional>

#include "app/shell/tray_click.hpp"

namespace mirevo {

inline constexpr double flyout_default_width = 330;
inline constexpr double flyout_min_width = 280;
inline constexpr double flyout_max_width = 360;
inline constexpr double flyout_min_height = 120;
inline constexpr double flyout_max_height = 640;
// Between the flyout and the icon, and between the flyout and the work area's edges
// (logical pixels, scaled).
inline constexpr double flyout_margin = 12;

// A monitor's work area in physical pixels.
struct WorkArea {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const WorkArea&) const = default;
};

struct FlyoutPosition {
    std::int32_t x = 0;  // physical pixels
    std::int32_t y = 0;
    bool operator==(const FlyoutPosition&) const = default;
};

struct FlyoutPlacement {
    double width = 0;   // logical pixels
    double height = 0;
    std::optional<FlyoutPosition> position;  // none: the window keeps its position
    bool operator==(const FlyoutPlacement&) const = default;
};

struct FlyoutGeometry {
    std::optional<double> scale;               // the flyout's scale factor, when readable
    std::optional<TrayRect> tray_rect;         // the icon, physical pixels, from the last click
    std::optional<WorkArea> current_monitor;   // the monitor nearest to the flyout
    std::optional<WorkArea> primary_monitor;
};

// The content's size in logical pixels (`width` none: 330) and what is known of the screen.
//
// With an icon rectangle: centred on the icon, one margin above it, or one margin below it
// when the top would start above the work area; each axis then kept within the work area
// less a margin, unless the work area is too small for that on the axis. Without a monitor
// the wanted position is used as it is.
//
// Without an icon rectangle (the tray gave none with the click): the bottom-right corner of
// the primary monitor's work area, inset by the margin; without a primary monitor only the
// size changes.
//
// Positions are rounded to whole pixels and limited to a signed 32-bit range; a value that
// is not a number becomes 0.
[[nodiscard]] FlyoutPlacement place_flyout(double height, std::optional<double> width, const FlyoutGeometry& geometry);

}  // namespace mirevo
