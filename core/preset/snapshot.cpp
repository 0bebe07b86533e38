/*
 * Turns JSON text into the preset editor's records by way of one constant field table per record.
 * Each read_value overload hands its table to read_record, which fills the record in place and
 * reaches nested records, lists and optionals through the read_value overload of the member's
 * type. The functions that take a text also demand that nothing but white space follows the value;
 * those that take a JsonReader stop right behind the one value they read.
 */
#include "core/preset/snapshot.hpp"

#include <array>

#include "core/preset/record_reader.hpp"

namespace mirevo {
namespace {

using P = Presence;

// Entry order is the element order of the array form, so moving an entry changes which element
// fills which member; the object form goes by name alone. An array needs null for an absent
// optional: ["a","b",null,null] is read, ["a","b"] is refused.
constexpr std::array preset_summary_fields{
    field<&PresetSummary::id, P::required>("id"),
    field<&PresetSummary::name, P::required>("name"),
    field<&PresetSummary::icon, P::optional>("icon"),
    field<&PresetSummary::picture, P::optional>("picture"),
};

constexpr std::array action_target_fields{
    field<&ActionTarget::id, P::required>("id"),
    field<&ActionTarget::name, P::required>("name"),
};

constexpr std::array palette_item_fields{
    field<&PaletteItem::type, P::required>("type"),   field<&PaletteItem::label, P::required>("label"),
    field<&PaletteItem::icon, P::required>("icon"),   field<&PaletteItem::cols, P::optional>("cols"),
    field<&PaletteItem::rows, P::optional>("rows"),   field<&PaletteItem::action, P::optional>("action"),
};

// Although can_undo to blocked are defaulted, an array cannot end before them, because the
// optional feedback comes later and must be present. Only dirty forms the tail that may be left
// off: 15 elements are accepted, 14 are refused.
constexpr std::array document_fields{
    field<&Document::id, P::required>("id"),
    field<&Document::revision, P::required>("revision"),
    field<&Document::columns, P::required>("columns"),
    field<&Document::rows, P::required>("rows"),
    field<&Document::widgets, P::required>("widgets"),
    field<&Document::canvas_preview, P::optional>("canvas_preview"),
    field<&Document::canvas_background, P::optional>("canvas_background"),
    field<&Document::canvas_dark, P::optional>("canvas_dark"),
    field<&Document::canvas_artwork_version, P::optional>("canvas_artwork_version"),
    field<&Document::preset_settings, P::optional>("preset_settings"),
    field<&Document::can_undo, P::defaulted>("can_undo"),
    field<&Document::can_redo, P::defaulted>("can_redo"),
    field<&Document::can_reset, P::defaulted>("can_reset"),
    field<&Document::blocked, P::defaulted>("blocked"),
    field<&Document::feedback, P::optional>("feedback"),
    field<&Document::dirty, P::defaulted>("dirty"),
};

// In object form library alone is enough, as in {"library":[]}. In array form copied_id is the
// last entry that must be there, so 11 to 15 elements leave the rest at their defaults.
// editor_catalog may be left off and may also be null.
constexpr std::array snapshot_fields{
    field<&Snapshot::library, P::required>("library"),
    field<&Snapshot::macros, P::defaulted>("macros"),
    field<&Snapshot::document, P::optional>("document"),
    field<&Snapshot::error, P::optional>("error"),
    field<&Snapshot::can_save, P::defaulted>("can_save"),
    field<&Snapshot::browse_supported, P::defaulted>("browse_supported"),
    field<&Snapshot::result, P::optional>("result"),
    field<&Snapshot::response, P::defaulted>("response"),
    field<&Snapshot::active_id, P::optional>("active_id"),
    field<&Snapshot::editing_id, P::optional>("editing_id"),
    field<&Snapshot::copied_id, P::optional>("copied_id"),
    field<&Snapshot::palette, P::defaulted>("palette"),
    field<&Snapshot::action_palette, P::defaulted>("action_palette"),
    field<&Snapshot::fills, P::defaulted>("fills"),
    field<&Snapshot::action_icons, P::defaulted>("action_icons"),
    field<&Snapshot::editor_catalog, P::optional_defaulted>("editor_catalog"),
};

// An array needs all six elements, since hovered is optional but not defaulted; an object may omit
// selected, ghost and hovered.
constexpr std::array interaction_fields{
    field<&Interaction::revision, P::required>("revision"),
    field<&Interaction::selected, P::optional>("selected"),
    field<&Interaction::ghost, P::optional>("ghost"),
    field<&Interaction::valid, P::required>("valid"),
    field<&Interaction::from_mac, P::required>("from_mac"),
    field<&Interaction::hovered, P::optional>("hovered"),
};

}  // namespace

// The templates in record_reader.hpp call read_value unqualified and find these overloads by
// argument-dependent lookup, so they have to stay in namespace mirevo, outside the unnamed
// namespace.
ReadStatus read_value(JsonReader& reader, PresetSummary& out) {
  return read_record(reader, out, "PresetSummary", preset_summary_fields);
}
ReadStatus read_value(JsonReader& reader, ActionTarget& out) {
  return read_record(reader, out, "ActionTarget", action_target_fields);
}
ReadStatus read_value(JsonReader& reader, PaletteItem& out) {
  return read_record(reader, out, "PaletteItem", palette_item_fields);
}
ReadStatus read_value(JsonReader& reader, Document& out) { return read_record(reader, out, "Document", document_fields); }
ReadStatus read_value(JsonReader& reader, Snapshot& out) { return read_record(reader, out, "Snapshot", snapshot_fields); }
ReadStatus read_value(JsonReader& reader, Interaction& out) {
  return read_record(reader, out, "Interaction", interaction_fields);
}

std::expected<Snapshot, ReadError> read_snapshot(std::string_view text) { return read_whole(text, read_as<Snapshot>); }

std::expected<Interaction, ReadError> read_interaction(std::string_view text) {
  return read_whole(text, read_as<Interaction>);
}

std::expected<std::vector<PresetSummary>, ReadError> read_preset_summaries(JsonReader& reader) {
  return read_as<std::vector<PresetSummary>>(reader);
}
std::expected<std::vector<ActionTarget>, ReadError> read_action_targets(JsonReader& reader) {
  return read_as<std::vector<ActionTarget>>(reader);
}
// A null is a success that holds an empty optional, so callers have two levels to test: whether
// the read succeeded, then whether there is a document. An absent value is an error.
std::expected<std::optional<Document>, ReadError> read_document(JsonReader& reader) {
  return read_as<std::optional<Document>>(reader);
}
std::expected<std::vector<PaletteItem>, ReadError> read_palette_items(JsonReader& reader) {
  return read_as<std::vector<PaletteItem>>(reader);
}
std::expected<std::map<std::string, std::string>, ReadError> read_string_map(JsonReader& reader) {
  return read_as<std::map<std::string, std::string>>(reader);
}
std::expected<std::optional<nlohmann::json>, ReadError> read_optional_json(JsonReader& reader) {
  return read_as<std::optional<nlohmann::json>>(reader);
}
std::expected<std::optional<std::string>, ReadError> read_optional_string(JsonReader& reader) {
  return read_as<std::optional<std::string>>(reader);
}
std::expected<std::optional<GridRect>, ReadError> read_optional_grid_rect(JsonReader& reader) {
  return read_as<std::optional<GridRect>>(reader);
}
std::expected<bool, ReadError> read_bool(JsonReader& reader) { return read_as<bool>(reader); }

}  // namespace mirevo
