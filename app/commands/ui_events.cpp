/*
 * Turns an event value into the name and target window of its table row and passes them with the
 * payload to the sink, whose result goes back unchanged.
 */
#include "app/commands/ui_events.hpp"

namespace mirevo {

// The lookup indexes by the enum's value without searching, so a row out of place would send an
// event under another's name; the build stops instead.
static_assert([] {
    for (std::size_t i = 0; i < ui_event_table.size(); ++i) {
        if (static_cast<std::size_t>(ui_event_table[i].event) != i) return false;
    }
    return true;
}(), "ui_event_table is indexed by UiEvent");

std::expected<void, std::string> emit_ui_event(UiEventSink& sink, UiEvent event, const nlohmann::json& payload) {
    const UiEventSpec& spec = ui_event_spec(event);
    return sink.emit(spec.name, payload, spec.window);
}

std::expected<void, std::string> emit_changed(UiEventSink& sink) { return emit_ui_event(sink, UiEvent::changed); }

std::expected<void, std::string> emit_navigate(UiEventSink& sink, std::string_view page) {
    return emit_ui_event(sink, UiEvent::navigate, nlohmann::json(std::string(page)));
}

}  // namespace mirevo
