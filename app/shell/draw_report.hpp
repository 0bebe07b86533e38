#pragma once
// When a window's first draw after a show happened, for the test build's draw times
// (WebWindows::time_first_draw): the first draw of the page's document once its load has
// finished. The engine may have drawn the whole page before the load's end (a late image or
// a module loaded after the first draw holds the end back) and draw nothing after it; that
// last draw before the end is then the page's first draw, known once the engine has stayed
// still for a moment after the end (settled).
//
// Threads: the event-loop thread.
#include <chrono>
#include <optional>

namespace mirevo {

class DrawReport {
public:
    using Clock = std::chrono::steady_clock;
    // How long the engine may stay still after the load's end before its last draw counts.
    static constexpr std::chrono::milliseconds settle_time{250};

    // The window is about to show: the draw asked for counts from `since`.
    void wait_from(Clock::time_point since);
    // A new document: the draws before it were of another.
    void committed() noexcept;
    // The view drew at `now`: the milliseconds from the show to this draw when it is the one.
    [[nodiscard]] std::optional<double> drawn(Clock::time_point now);
    // The document's load has finished: true when settled() is to be asked after settle_time.
    [[nodiscard]] bool load_finished() noexcept;
    // Nothing was drawn since the load's end: the last draw before it, when there was one.
    [[nodiscard]] std::optional<double> settled();

    [[nodiscard]] bool waiting() const noexcept { return since_.has_value(); }

private:
    std::optional<double> report(Clock::time_point at);

    std::optional<Clock::time_point> since_;
    std::optional<Clock::time_point> last_draw_;  // of this document, since the show
    bool loaded_ = false;
};

}  // namespace mirevo
