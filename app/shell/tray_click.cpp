/*
 * Decides from its arguments alone what a click on the icon does to the flyout, and turns a
 * reported icon rectangle into physical pixels; the caller carries out the action.
 */
#include "app/shell/tray_click.hpp"

namespace mirevo {

bool opens_flyout(const TrayClick& click) noexcept {
    return click.button == TrayButton::Left && click.phase == ClickPhase::Release;
}

TrayClickAction decide_tray_click(const TrayClick& click, bool flyout_exists, bool flyout_visible,
                                  const TakeHiddenAt& take_hidden_at, std::chrono::steady_clock::time_point now) {
    if (!opens_flyout(click) || !flyout_exists) return TrayClickAction::Ignore;
    if (flyout_visible) return TrayClickAction::HideFlyout;
    const auto hidden_at = take_hidden_at ? take_hidden_at() : std::nullopt;
    // With the 400 ms guard, a click 399 ms after the hide is ignored, while one at exactly 400 ms
    // shows the flyout.
    if (hidden_at && (now < *hidden_at || now - *hidden_at < flyout_reopen_guard)) return TrayClickAction::Ignore;
    return TrayClickAction::ShowFlyout;
}

TrayRect physical_tray_rect(const TrayRect& reported, RectUnits units, std::optional<double> scale) {
    if (units == RectUnits::Physical) return reported;
    const double s = scale.value_or(1.0);
    return {reported.x * s, reported.y * s, reported.width * s, reported.height * s};
}

}  // namespace mirevo
