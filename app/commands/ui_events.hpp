#pragma once
// The nine UI events, the only ones the program emits to its windows, each with its fixed
// target, and the emit operations that the rest of the program uses. The shell implements
// UiEventSink over the web views; tests record what was emitted.
//
// Any thread may emit. A failed emission (no such window, a window being destroyed) is
// returned to the caller, and every caller ignores it.
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirevo {

enum class UiEvent : std::uint8_t {
    changed,             // null; every window: fetch get_view and redraw
    navigate,            // the page name; every window
    flyout_shown,        // null; "flyout"
    input,               // [[kind, text], ...]; "main"
    input_hidden,        // null; every window
    input_reset,         // null; "main"
    presets_changed,     // null; "main"
    preset_interaction,  // null; "main"
    update_changed,      // null; every window
};

struct UiEventSpec {
    UiEvent event;
    std::string_view name;
    // The one window it goes to; none: every window.
    std::optional<std::string_view> window;
    // What the page cannot ask for again once missed (a section that the user asked to see):
    // emitted while a window's page is still loading, it waits there, the latest of its
    // name, until the page listens to it. The other events are dropped there, since a page
    // asks for the whole view when it loads.
    bool held_until_listened = false;
};

inline constexpr std::array<UiEventSpec, 9> ui_event_table{{
    {UiEvent::changed, "changed", std::nullopt},
    {UiEvent::navigate, "navigate", std::nullopt, true},
    {UiEvent::flyout_shown, "flyout-shown", "flyout"},
    {UiEvent::input, "input", "main"},
    {UiEvent::input_hidden, "input-hidden", std::nullopt},
    {UiEvent::input_reset, "input-reset", "main"},
    {UiEvent::presets_changed, "presets-changed", "main"},
    {UiEvent::preset_interaction, "preset-interaction", "main"},
    {UiEvent::update_changed, "update-changed", std::nullopt},
}};

[[nodiscard]] constexpr const UiEventSpec& ui_event_spec(UiEvent event) noexcept {
    return ui_event_table[static_cast<std::size_t>(event)];
}

// Whether the event of this name is held for a page that does not listen to it yet.
[[nodiscard]] constexpr bool held_until_listened(std::string_view name) noexcept {
    for (const UiEventSpec& spec : ui_event_table) {
        if (spec.name == name) return spec.held_until_listened;
    }
    return false;
}

// Delivers one event to the listeners of the target windows.
class UiEventSink {
public:
    virtual ~UiEventSink() = default;
    // `payload` is serialised once and handed to every target window's listeners; `window`
    // none means every window that exists. An error names what failed; a window that does
    // not exist is not an error when the target is every window.
    [[nodiscard]] virtual std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload,
                                                                std::optional<std::string_view> window) = 0;
};

// The event to its table target.
std::expected<void, std::string> emit_ui_event(UiEventSink& sink, UiEvent event,
                                               const nlohmann::json& payload = nullptr);
// "changed" with a null payload to every window.
std::expected<void, std::string> emit_changed(UiEventSink& sink);
// "navigate" with the page name as its JSON string, to every window.
std::expected<void, std::string> emit_navigate(UiEventSink& sink, std::string_view page);

}  // namespace mirevo
