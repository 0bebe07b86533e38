/*
 * Builds a JSON tree from the preset records, bottom up: the writers for small records are called
 * directly for single fields or handed to array_json for lists, and their results are nested in
 * the widget, the document and finally the snapshot. The writers keep no state and only read their
 * record, so the finished tree can be changed or extended without touching it. Text is made in a
 * separate last step, write_json_text, which accepts any tree.
 */
#include "core/preset/record_json.hpp"

#include <utility>

namespace mirevo {
namespace {

using nlohmann::json;

// For fields whose type nlohmann can convert by itself; optional records and lists are tested at
// the call and go through their own writer. Only a missing value gives null: an optional holding
// false is written as false, and one holding an empty string as "".
template <class T>
json optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  // Parentheses matter if T is itself json: with braces, some compilers would wrap the copy in a
  // one-element array.
  return json(*value);
}

template <class T, class Write>
json array_json(const std::vector<T>& items, Write write) {
  json out = json::array();
  // Works on the vector inside the json value, because json has no reserve of its own. get_ref
  // throws unless the value already is an array, hence json::array() above, which also makes an
  // empty list come out as [] and not null.
  auto& elements = out.get_ref<json::array_t&>();
  elements.reserve(items.size());
  for (const auto& item : items) elements.push_back(write(item));
  return out;
}

json string_list_json(const std::vector<std::string>& items) {
  return array_json(items, [](const std::string& s) { return json(s); });
}

}  // namespace

json grid_rect_json(const GridRect& rect) {
  // nlohmann turns a braced list into an object only when each element is a pair that starts with
  // a string; an element of another shape would make the whole result an array.
  return json{{"col", rect.col}, {"cols", rect.cols}, {"row", rect.row}, {"rows", rect.rows}};
}

json glyph_json(const Glyph& glyph) {
  json out = json::object();
  out["icon"] = optional_json(glyph.icon);
  out["text"] = optional_json(glyph.text);
  return out;
}

json widget_tool_json(const WidgetTool& tool) {
  json out = json::object();
  out["id"] = tool.id;
  out["label"] = tool.label;
  out["icon"] = tool.icon;
  out["enabled"] = tool.enabled;
  out["active"] = tool.active;
  out["locked"] = tool.locked;
  return out;
}

json key_action_json(const KeyAction& action) {
  json out = json::object();
  out["kind"] = std::string(key_action_kind_name(action.kind()));
  if (const auto* preset = std::get_if<KeyAction::Preset>(&action.value)) {
    out["target"] = preset->target;
  } else if (const auto* macro = std::get_if<KeyAction::Macro>(&action.value)) {
    out["target"] = macro->target;
  } else {
    // Whatever is neither Preset nor Macro must be a Description here; std::get throws
    // std::bad_variant_access for anything else, so a further alternative in the variant needs its
    // own branch above.
    const auto& description = std::get<KeyAction::Description>(action.value);
    out["title"] = description.title;
    out["text"] = description.text;
  }
  return out;
}

json key_properties_json(const KeyProperties& key) {
  json out = json::object();
  out["label"] = key.label;
  out["shortcut"] = key.shortcut;
  // A plain list has no "none" state, so a key without usages gives [], while a missing
  // consumer_usage on the next line gives null.
  out["usages"] = array_json(key.usages, [](std::uint32_t usage) { return json(usage); });
  out["consumer_usage"] = optional_json(key.consumer_usage);
  out["action"] = key.action ? key_action_json(*key.action) : json(nullptr);
  out["keyboard"] = key.keyboard;
  out["icon"] = key.icon;
  out["fill"] = key.fill;
  out["show_label"] = key.show_label;
  return out;
}

json widget_json(const Widget& widget) {
  json out = json::object();
  out["id"] = widget.id;
  out["label"] = widget.label;
  out["col"] = widget.col;
  out["row"] = widget.row;
  out["cols"] = widget.cols;
  out["rows"] = widget.rows;
  out["type"] = optional_json(widget.type);
  out["caption"] = optional_json(widget.caption);
  out["icon"] = optional_json(widget.icon);
  out["picture"] = optional_json(widget.picture);
  out["glyphs"] = array_json(widget.glyphs, glyph_json);
  out["fill_rgb"] = optional_json(widget.fill_rgb);
  out["ink_rgb"] = optional_json(widget.ink_rgb);
  // Three outcomes stay distinct: no list gives null, a list without entries gives [], and a
  // filled one gives its strings in order.
  out["mouse_buttons"] = widget.mouse_buttons ? string_list_json(*widget.mouse_buttons) : json(nullptr);
  out["can_delete"] = optional_json(widget.can_delete);
  out["can_duplicate"] = optional_json(widget.can_duplicate);
  out["can_rotate"] = optional_json(widget.can_rotate);
  out["key"] = widget.key ? key_properties_json(*widget.key) : json(nullptr);
  out["min_cols"] = optional_json(widget.min_cols);
  out["min_rows"] = optional_json(widget.min_rows);
  out["tools"] = array_json(widget.tools, widget_tool_json);
  return out;
}

json preset_summary_json(const PresetSummary& summary) {
  json out = json::object();
  out["id"] = summary.id;
  out["name"] = summary.name;
  out["icon"] = optional_json(summary.icon);
  out["picture"] = optional_json(summary.picture);
  return out;
}

json action_target_json(const ActionTarget& target) {
  json out = json::object();
  out["id"] = target.id;
  out["name"] = target.name;
  return out;
}

json palette_item_json(const PaletteItem& item) {
  json out = json::object();
  out["type"] = item.type;
  out["label"] = item.label;
  out["icon"] = item.icon;
  out["cols"] = optional_json(item.cols);
  out["rows"] = optional_json(item.rows);
  out["action"] = optional_json(item.action);
  return out;
}

json document_json(const Document& document) {
  json out = json::object();
  out["id"] = document.id;
  out["revision"] = document.revision;
  out["columns"] = document.columns;
  out["rows"] = document.rows;
  // Each widget is written whole, with its key, glyphs and tools nested inside, so the cost of
  // this call grows with the entire document.
  out["widgets"] = array_json(document.widgets, widget_json);
  out["canvas_preview"] = optional_json(document.canvas_preview);
  out["canvas_background"] = optional_json(document.canvas_background);
  out["canvas_dark"] = optional_json(document.canvas_dark);
  out["canvas_artwork_version"] = optional_json(document.canvas_artwork_version);
  out["preset_settings"] = optional_json(document.preset_settings);
  out["can_undo"] = document.can_undo;
  out["can_redo"] = document.can_redo;
  out["can_reset"] = document.can_reset;
  out["blocked"] = array_json(document.blocked, grid_rect_json);
  out["feedback"] = optional_json(document.feedback);
  out["dirty"] = document.dirty;
  return out;
}

json interaction_json(const Interaction& interaction) {
  json out = json::object();
  // Written unchanged, as an interaction counts as current only while this number equals the
  // revision of the kept document.
  out["revision"] = interaction.revision;
  out["selected"] = optional_json(interaction.selected);
  out["ghost"] = interaction.ghost ? grid_rect_json(*interaction.ghost) : json(nullptr);
  out["valid"] = interaction.valid;
  out["from_mac"] = interaction.from_mac;
  out["hovered"] = optional_json(interaction.hovered);
  return out;
}

json snapshot_json(const Snapshot& snapshot) {
  json out = json::object();
  out["library"] = array_json(snapshot.library, preset_summary_json);
  out["macros"] = array_json(snapshot.macros, action_target_json);
  // Null here is a normal state: after a change of target the mirror keeps the snapshot but strips
  // its document.
  out["document"] = snapshot.document ? document_json(*snapshot.document) : json(nullptr);
  out["error"] = optional_json(snapshot.error);
  out["can_save"] = snapshot.can_save;
  out["browse_supported"] = snapshot.browse_supported;
  out["result"] = optional_json(snapshot.result);
  out["response"] = snapshot.response;
  out["active_id"] = optional_json(snapshot.active_id);
  out["editing_id"] = optional_json(snapshot.editing_id);
  out["copied_id"] = optional_json(snapshot.copied_id);
  out["palette"] = array_json(snapshot.palette, palette_item_json);
  out["action_palette"] = array_json(snapshot.action_palette, palette_item_json);
  out["fills"] = string_list_json(snapshot.fills);
  // Started as an object on purpose: a default json is null, and with no icons the loop would
  // leave it that way instead of giving {}.
  json icons = json::object();
  for (const auto& [name, url] : snapshot.action_icons) icons[name] = url;
  out["action_icons"] = std::move(icons);
  // The mirror moves the catalogue out of the snapshots it keeps, so those are written without
  // this member; leaving it out avoids a null that would read as an empty catalogue.
  if (snapshot.editor_catalog) out["editor_catalog"] = *snapshot.editor_catalog;
  return out;
}

std::string write_json_text(const nlohmann::json& value) {
  // The records hold only valid UTF-8 (the reader refuses anything else); should a
  // caller hand in other bytes, they are replaced rather than thrown over.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace mirevo
