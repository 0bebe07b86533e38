#pragma once
// The preset records written back out as JSON, field by field, for the settings
// window's editor views. Every record becomes an object with one member per field under
// the field's name; an optional field that is none is written as null (never left out,
// except Snapshot.editor_catalog); lists become arrays in the stored order; opaque values
// are deep copies. nlohmann objects keep their keys in ascending byte order, so the
// written text has its members in that order too.

#include <string>

#include <nlohmann/json.hpp>

#include "core/preset/snapshot.hpp"
#include "core/preset/widget.hpp"

namespace mirevo {

[[nodiscard]] nlohmann::json grid_rect_json(const GridRect& rect);
[[nodiscard]] nlohmann::json glyph_json(const Glyph& glyph);
[[nodiscard]] nlohmann::json widget_tool_json(const WidgetTool& tool);
// {"kind":"preset","target"}, {"kind":"macro","target"} or {"kind":"description","text","title"}.
[[nodiscard]] nlohmann::json key_action_json(const KeyAction& action);
[[nodiscard]] nlohmann::json key_properties_json(const KeyProperties& key);
[[nodiscard]] nlohmann::json widget_json(const Widget& widget);
[[nodiscard]] nlohmann::json preset_summary_json(const PresetSummary& summary);
[[nodiscard]] nlohmann::json action_target_json(const ActionTarget& target);
[[nodiscard]] nlohmann::json palette_item_json(const PaletteItem& item);
[[nodiscard]] nlohmann::json document_json(const Document& document);
[[nodiscard]] nlohmann::json interaction_json(const Interaction& interaction);
// Every field; "editor_catalog" only when the snapshot holds a catalogue. The editor
// view adds its own "interaction" member to this object.
[[nodiscard]] nlohmann::json snapshot_json(const Snapshot& snapshot);

// Compact UTF-8 text: no white space between tokens; only the quotation mark, the
// backslash and the control characters below U+0020 escaped (\b \t \n \f \r by letter,
// the others as \u00 and two lower-case hex digits); integers in plain decimal.
[[nodiscard]] std::string write_json_text(const nlohmann::json& value);

}  // namespace mirevo
