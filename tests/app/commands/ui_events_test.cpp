// The nine UI events with their targets, and the emit operations.
#include <gtest/gtest.h>

#include "app/commands/ui_events.hpp"
#include "tests/app/commands/recording_ui_events.hpp"

namespace mirevo::test {
namespace {

// One expected row: the window is what the sink should be given, and nullopt means the event is
// not aimed at a single window.
struct EventCase {
    UiEvent event;
    const char* name;
    std::optional<std::string> window;
};

TEST(UiEvents, EachGoesToItsTarget) {
    const std::vector<EventCase> cases = {
        {UiEvent::changed, "changed", std::nullopt},
        {UiEvent::navigate, "navigate", std::nullopt},
        {UiEvent::flyout_shown, "flyout-shown", "flyout"},
        {UiEvent::input, "input", "main"},
        {UiEvent::input_hidden, "input-hidden", std::nullopt},
        {UiEvent::input_reset, "input-reset", "main"},
        {UiEvent::presets_changed, "presets-changed", "main"},
        {UiEvent::preset_interaction, "preset-interaction", "main"},
        {UiEvent::update_changed, "update-changed", std::nullopt},
    };
    // Nine rows must match the table's size, so a tenth table entry fails here until it gets a
    // row.
    ASSERT_EQ(cases.size(), ui_event_table.size());
    RecordingUiEvents sink;
    std::vector<EmittedEvent> expected;
    for (const EventCase& c : cases) {
        ASSERT_TRUE(emit_ui_event(sink, c.event).has_value());
        // The loop passes no payload, so a JSON null is expected, which nullptr converts to.
        expected.push_back({c.name, nullptr, c.window});
    }
    // Comparing whole lists also catches a wrong order or an extra emission.
    EXPECT_EQ(sink.emitted(), expected);
}

TEST(UiEvents, ChangedAndNavigate) {
    RecordingUiEvents sink;
    ASSERT_TRUE(emit_changed(sink).has_value());
    ASSERT_TRUE(emit_navigate(sink, "phones").has_value());
    // The explicit array calls matter: nlohmann would read the braces {{"keyboard", "A"}} as the
    // object {"keyboard":"A"}, not as [["keyboard","A"]].
    const nlohmann::json input = nlohmann::json::array({nlohmann::json::array({"keyboard", "A"})});
    ASSERT_TRUE(emit_ui_event(sink, UiEvent::input, input).has_value());
    EXPECT_EQ(sink.emitted(), (std::vector<EmittedEvent>{{"changed", nullptr, std::nullopt},
                                                          {"navigate", "phones", std::nullopt},
                                                          {"input", input, "main"}}));
}

TEST(UiEvents, AFailedEmitIsReturnedToTheCaller) {
    RecordingUiEvents sink;
    sink.fail_with("window gone");
    const auto result = emit_changed(sink);
    // This must stop the test, since calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "window gone");
}

}  // namespace
}  // namespace mirevo::test
