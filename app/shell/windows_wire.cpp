/*
 * Turns the windows' state and events into the JSON and names that cross between the two
 * processes, and back again. One side takes a snapshot with state_of and writes it with
 * state_json; the other rebuilds it with state_from_json, which drops what it cannot read instead
 * of failing. An absent optional is written as null and reads back as absent, so both sides agree
 * on what is unknown. Nothing is kept between calls.
 */
#include "app/shell/windows_wire.hpp"

#include <array>
#include <utility>

#include "app/shell/web_windows.hpp"

namespace mirevo {
namespace {

nlohmann::json area_json(const std::optional<WorkArea>& area) {
    if (!area) return nullptr;
    return {{"x", area->x}, {"y", area->y}, {"width", area->width}, {"height", area->height}};
}

// Integers count as numbers and are converted, so 2 and 2.0 both read as 2.0, while the string "2"
// gives none.
std::optional<double> number_at(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find(key);
    if (it == value.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// An area is read whole or not at all: {"x":0,"y":0,"width":800} gives none, not an area of height
// zero. The null that area_json writes for no area also ends as none.
std::optional<WorkArea> area_from(const nlohmann::json& value) {
    const auto x = number_at(value, "x");
    const auto y = number_at(value, "y");
    const auto width = number_at(value, "width");
    const auto height = number_at(value, "height");
    if (!x || !y || !width || !height) return std::nullopt;
    return WorkArea{*x, *y, *width, *height};
}

// Only a JSON true counts; a missing key, a 1 or the string "true" reads as false.
bool flag_at(const nlohmann::json& value, std::string_view key) {
    const auto it = value.find(key);
    return it != value.end() && it->is_boolean() && it->get<bool>();
}

// Both lookups below search this one table, so the two directions cannot disagree. A new
// WindowEvent needs a row here and a larger array size; without the row it would be sent as
// "other".
constexpr std::array<std::pair<WindowEvent, std::string_view>, 4> event_names{{
    {WindowEvent::CloseRequested, "close-requested"},
    {WindowEvent::FocusLost, "focus-lost"},
    {WindowEvent::Resized, "resized"},
    {WindowEvent::Other, "other"},
}};

}  // namespace

nlohmann::json state_json(const WindowsState& state) {
    // Made an object explicitly, so that a state without windows is written as {} and not as null.
    nlohmann::json windows = nlohmann::json::object();
    for (const auto& [label, window] : state.windows) {
        windows[label] = {{"visible", window.visible},
                          {"minimised", window.minimised},
                          {"scale", window.scale ? nlohmann::json(*window.scale) : nlohmann::json(nullptr)},
                          {"monitor", area_json(window.monitor)}};
    }
    return {{"windows", std::move(windows)}, {"primary", area_json(state.primary)}};
}

WindowsState state_from_json(const nlohmann::json& value) {
    WindowsState state;
    if (!value.is_object()) return state;
    if (const auto windows = value.find("windows"); windows != value.end() && windows->is_object()) {
        for (const auto& [label, window] : windows->items()) {
            // A malformed entry costs only its own window; the remaining labels are still read.
            if (!window.is_object()) continue;
            WindowsState::Window read;
            read.visible = flag_at(window, "visible");
            read.minimised = flag_at(window, "minimised");
            read.scale = number_at(window, "scale");
            if (const auto monitor = window.find("monitor"); monitor != window.end()) read.monitor = area_from(*monitor);
            state.windows.emplace(label, read);
        }
    }
    if (const auto primary = value.find("primary"); primary != value.end()) state.primary = area_from(*primary);
    return state;
}

WindowsState state_of(const WebWindows& windows) {
    WindowsState state;
    for (const std::string_view label : {main_window_label, flyout_window_label}) {
        if (!windows.exists(label)) continue;
        WindowsState::Window window;
        // A question without an answer counts as false here, whereas scale and monitor below keep
        // the missing answer as none.
        window.visible = windows.is_visible(label).value_or(false);
        window.minimised = windows.is_minimised(label).value_or(false);
        window.scale = windows.scale_factor(label);
        window.monitor = windows.current_monitor(label);
        state.windows.emplace(std::string(label), window);
    }
    state.primary = windows.primary_monitor();
    return state;
}

std::string_view window_event_name(WindowEvent event) noexcept {
    for (const auto& [known, name] : event_names) {
        if (known == event) return name;
    }
    return "other";
}

// The match is exact: "resized" is found, "Resized" is not. An unknown name gives none, which
// differs from the name "other", a known event.
std::optional<WindowEvent> window_event_named(std::string_view name) noexcept {
    for (const auto& [event, known] : event_names) {
        if (known == name) return event;
    }
    return std::nullopt;
}

// A number or null under `key` also reads as empty, so a caller cannot tell a missing member from
// an empty string.
std::string wire_text(const nlohmann::json& message, std::string_view key) {
    if (!message.is_object()) return {};
    const auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace mirevo
