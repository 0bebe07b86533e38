/*
 * Times a window's first draw from the show to the draw that counts, with since_ held until that
 * time is handed out once.
 */
#include "app/shell/draw_report.hpp"

namespace mirevo {

void DrawReport::wait_from(Clock::time_point since) {
    since_ = since;
    // A draw before the show was of the hidden window.
    last_draw_.reset();
}

void DrawReport::committed() noexcept {
    loaded_ = false;
    last_draw_.reset();
}

// A draw after the load reports at once; an earlier one is only kept, as a later draw may replace
// it.
std::optional<double> DrawReport::drawn(Clock::time_point now) {
    if (!since_) return std::nullopt;
    if (loaded_) return report(now);
    last_draw_ = now;
    return std::nullopt;
}

bool DrawReport::load_finished() noexcept {
    loaded_ = true;
    return since_.has_value() && last_draw_.has_value();
}

std::optional<double> DrawReport::settled() {
    if (!since_ || !loaded_ || !last_draw_) return std::nullopt;
    return report(*last_draw_);
}

// Clearing since_ makes later draws report nothing until the next wait_from.
std::optional<double> DrawReport::report(Clock::time_point at) {
    const double ms = std::chrono::duration<double, std::milli>(at - *since_).count();
    since_.reset();
    last_draw_.reset();
    return ms;
}

}  // namespace mirevo
