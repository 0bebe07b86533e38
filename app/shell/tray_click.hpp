#pragma once
// The rule of a click on the tray icon, apart from the tray: a left click toggles the
// flyout, except that the click which took the focus away from the flyout (and so hid
// it) must not open it again at once.
#include <chrono>
#include <functional>
#include <optional>

#include "app/state/app.hpp"

namespace mirevo {

// A click that arrives this soon after the flyout hid on losing the focus leaves it hidden.
inline constexpr std::chrono::milliseconds flyout_reopen_guard{400};

enum class TrayButton { Left, Middle, Right, Other };
enum class ClickPhase { Press, Release, DoubleClick };

struct TrayClick {
    TrayButton button = TrayButton::Left;
    ClickPhase phase = ClickPhase::Release;
};

enum class TrayClickAction {
    Ignore,       // not a click that opens anything, or the guard holds
    HideFlyout,   // the flyout was visible
    ShowFlyout,   // store the icon rectangle, tell the flyout, show and focus it
};

// Takes the time the flyout last hid on losing the focus out of `App`, leaving none.
using TakeHiddenAt = std::function<std::optional<std::chrono::steady_clock::time_point>()>;

// Only a left click, on release, does anything, and only while the flyout exists. A
// visible flyout is hidden. Otherwise the hide time is taken (and so consumed whatever the
// outcome); while now is earlier than it or less than 400 ms after it, the click is the
// one that took the focus away and the flyout stays hidden.
[[nodiscard]] TrayClickAction decide_tray_click(const TrayClick& click, bool flyout_exists, bool flyout_visible,
                                                const TakeHiddenAt& take_hidden_at,
                                                std::chrono::steady_clock::time_point now);

// A left click, reported on release.
[[nodiscard]] bool opens_flyout(const TrayClick& click) noexcept;

// Icon rectangles come in logical pixels (multiplied by the flyout's scale factor, 1.0
// when it cannot be read) or in physical pixels (taken as they are).
enum class RectUnits { Logical, Physical };
[[nodiscard]] TrayRect physical_tray_rect(const TrayRect& reported, RectUnits units, std::optional<double> scale);

}  // namespace mirevo
