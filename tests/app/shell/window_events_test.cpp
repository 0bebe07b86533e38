/*
 * Runs on_window_event and on_exit_requested with no real window behind them. A recording host
 * answers the handler's questions from plain fields and turns each action it is told to take into
 * a line of text. The table at the end sets those fields, makes one call, and compares both the
 * returned decision and the full list of lines, so a missing, extra or reordered action fails a
 * case. Questions leave no line, so how often the handler asks them is not checked.
 */
#include "app/shell/window_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake/fake_clock.hpp"

namespace mirevo {
namespace {

class RecordingWindowHost final : public WindowEventHost {
public:
    // Empty stands for a visibility query that gave no answer, which is a different case from
    // false, a flyout known to be hidden.
    std::optional<bool> flyout_shown = true;
    bool main_shown = true;
    bool pairing_open = false;
    platform::FakeClock clock;
    std::vector<std::string> calls;

    std::optional<bool> flyout_visible() override { return flyout_shown; }
    bool main_window_visible() override { return main_shown; }
    // Recording is all it does: the visibility fields stay as the case set them, so a question
    // asked after a hide still gets the old answer.
    void hide_window(std::string_view label) override { calls.push_back("hide " + std::string(label)); }
    std::chrono::steady_clock::time_point now() override { return clock.steady_now(); }
    void set_flyout_hidden_at(std::chrono::steady_clock::time_point at) override {
        // Records whether the time handed over equals the host's own clock, not the time itself,
        // so the expected text does not depend on a clock value.
        calls.push_back(at == clock.steady_now() ? "hidden_at now" : "hidden_at other");
    }
    void clear_add_open() override { calls.push_back("clear add_open"); }
    void clear_input_monitor() override { calls.push_back("clear input_monitor"); }
    void emit_input_hidden() override { calls.push_back("emit input-hidden"); }
    bool pairing_window_open() override { return pairing_open; }
    void close_pairing_window() override { calls.push_back("close pairing"); }
    void stop_preset_watches() override { calls.push_back("stop preset watches"); }
    void say_where_mirevo_went() override { calls.push_back("say where"); }
};

// One row of the table: the state before the event, then the outcome. The rows are filled by
// position, so a new or moved field changes the meaning of each initialiser below.
struct EventCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    const char* label;
    WindowEvent event;
    std::optional<bool> flyout_visible;
    bool main_visible;
    bool pairing_open;
    CloseDecision decision;
    std::vector<std::string> calls;
};

class WindowEventsTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(WindowEventsTest, Handles) {
    const EventCase& c = GetParam();
    RecordingWindowHost host;
    // All three defaults of the host are overwritten, so a row describes its starting state
    // completely.
    host.flyout_shown = c.flyout_visible;
    host.main_shown = c.main_visible;
    host.pairing_open = c.pairing_open;
    EXPECT_EQ(on_window_event(c.label, c.event, host), c.decision);
    EXPECT_EQ(host.calls, c.calls);
}

using E = WindowEvent;
using D = CloseDecision;
// The two sides of a rule sit in neighbouring rows: losing focus records the hide time only when
// the flyout is known to be visible, but hides it either way. A close request closes pairing even
// with pairing_open false, while a minimised or hidden main window does so only when it is true.
INSTANTIATE_TEST_SUITE_P(
    Events, WindowEventsTest,
    ::testing::Values(
        EventCase{"FlyoutCloseOnlyHides", "flyout", E::CloseRequested, true, true, true, D::Prevent, {"hide flyout"}},
        EventCase{"FlyoutFocusLostRecordsTime", "flyout", E::FocusLost, true, true, false, D::Allow,
                  {"hidden_at now", "hide flyout"}},
        EventCase{"FlyoutFocusLostWhileHiddenRecordsNothing", "flyout", E::FocusLost, false, true, false, D::Allow,
                  {"hide flyout"}},
        EventCase{"FlyoutFocusLostFailingQueryRecordsNothing", "flyout", E::FocusLost, std::nullopt, true, false,
                  D::Allow, {"hide flyout"}},
        EventCase{"FlyoutResizedNothing", "flyout", E::Resized, true, true, true, D::Allow, {}},
        EventCase{"MainCloseHidesAndStopsEverything", "main", E::CloseRequested, false, true, false, D::Prevent,
                  {"clear add_open", "clear input_monitor", "emit input-hidden", "close pairing", "stop preset watches",
                   "hide main", "say where"}},
        EventCase{"MainMinimisedClosesPairing", "main", E::Resized, false, false, true, D::Allow,
                  {"clear input_monitor", "emit input-hidden", "close pairing"}},
        EventCase{"MainHiddenNoPairing", "main", E::FocusLost, false, false, false, D::Allow,
                  {"clear input_monitor", "emit input-hidden"}},
        EventCase{"MainVisibleFocusLostNothing", "main", E::FocusLost, false, true, true, D::Allow, {}},
        EventCase{"MainRestoredNothing", "main", E::Resized, false, true, true, D::Allow, {}},
        EventCase{"MainOtherNothing", "main", E::Other, false, false, true, D::Allow, {}},
        EventCase{"AnyOtherLabelIsTheSettingsWindow", "other", E::CloseRequested, false, true, false, D::Prevent,
                  {"clear add_open", "clear input_monitor", "emit input-hidden", "close pairing", "stop preset watches",
                   "hide other", "say where"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Presence decides, not the value: code 0 is still a code and is let through, so the optional must
// not be read as a number with 0 for none.
TEST(ExitRequest, WithoutCodeGoesToTheQuitSequence) {
    EXPECT_EQ(on_exit_requested(std::nullopt), ExitDecision::BeginQuit);
    EXPECT_EQ(on_exit_requested(0), ExitDecision::LetThrough);
    EXPECT_EQ(on_exit_requested(3), ExitDecision::LetThrough);
}

}  // namespace
}  // namespace mirevo
