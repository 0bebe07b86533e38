#pragma once
// The phone's preset editor state as it mirrors it to us: the whole editor state
// (Snapshot, read once all its chunks have arrived) and the live selection, hover and
// drag state (Interaction, one frame). Apart from a few ids, revisions and flags that
// the mirror and the edit checks use, every field is the phone's vocabulary, kept as it
// came and written back out for the settings window.
//
// read_snapshot and read_interaction are pure functions over one text; any thread may
// call them, and a failure anywhere in the text refuses all of it.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/preset/strict_reader.hpp"
#include "core/preset/widget.hpp"

namespace mirevo {

// One preset of the phone's library.
struct PresetSummary {
  std::string id;
  std::string name;
  std::optional<std::string> icon;
  std::optional<std::string> picture;  // image data URL
  bool operator==(const PresetSummary&) const = default;
};

// A macro that a key can run.
struct ActionTarget {
  std::string id;
  std::string name;
  bool operator==(const ActionTarget&) const = default;
};

// A widget (or key with an action) that the editor can add.
struct PaletteItem {
  std::string type;  // the widget type it adds: "KEY", "TRACKPAD", ...
  std::string label;
  std::string icon;
  std::optional<std::uint32_t> cols;  // size in cells of a new widget
  std::optional<std::uint32_t> rows;
  std::optional<std::string> action;  // "preset", "macro" or "description" for an action key
  bool operator==(const PaletteItem&) const = default;
};

// The watched preset as the phone's editor has it.
struct Document {
  std::string id;
  std::uint64_t revision = 0;  // every edit and interaction names it
  std::uint32_t columns = 0;   // grid size in cells
  std::uint32_t rows = 0;
  std::vector<Widget> widgets;
  std::optional<std::string> canvas_preview;  // image data URL
  std::optional<std::uint32_t> canvas_background;  // 0xRRGGBB
  std::optional<bool> canvas_dark;  // the appearance the preview was drawn for
  std::optional<std::uint32_t> canvas_artwork_version;
  std::optional<nlohmann::json> preset_settings;  // opaque
  bool can_undo = false;
  bool can_redo = false;
  bool can_reset = false;
  std::vector<GridRect> blocked;  // cells no widget may cover
  std::optional<nlohmann::json> feedback;  // opaque
  bool dirty = false;
  bool operator==(const Document&) const = default;
};

struct Snapshot {
  std::vector<PresetSummary> library;
  std::vector<ActionTarget> macros;
  std::optional<Document> document;
  std::optional<std::string> error;
  bool can_save = false;
  bool browse_supported = false;
  std::optional<std::string> result;  // the outcome word of the phone's last operation
  std::uint64_t response = 0;         // the request number of the last edit answered; 0: none
  std::optional<std::string> active_id;
  std::optional<std::string> editing_id;
  std::optional<std::string> copied_id;
  std::vector<PaletteItem> palette;
  std::vector<PaletteItem> action_palette;
  std::vector<std::string> fills;
  std::map<std::string, std::string> action_icons;  // name → data URL, sorted by key bytes
  std::optional<nlohmann::json> editor_catalog;     // opaque; the mirror moves it out
  bool operator==(const Snapshot&) const = default;
};

struct Interaction {
  std::uint64_t revision = 0;  // the Document revision it belongs to
  std::optional<std::string> selected;
  std::optional<GridRect> ghost;  // where a widget being dragged would go
  bool valid = false;
  bool from_mac = false;
  std::optional<std::string> hovered;
  bool operator==(const Interaction&) const = default;
};

// Whole texts: one object or array, then white space only.
[[nodiscard]] std::expected<Snapshot, ReadError> read_snapshot(std::string_view text);
[[nodiscard]] std::expected<Interaction, ReadError> read_interaction(std::string_view text);

[[nodiscard]] ReadStatus read_value(JsonReader& reader, PresetSummary& out);
[[nodiscard]] ReadStatus read_value(JsonReader& reader, ActionTarget& out);
[[nodiscard]] ReadStatus read_value(JsonReader& reader, PaletteItem& out);
[[nodiscard]] ReadStatus read_value(JsonReader& reader, Document& out);
[[nodiscard]] ReadStatus read_value(JsonReader& reader, Snapshot& out);
[[nodiscard]] ReadStatus read_value(JsonReader& reader, Interaction& out);

// One value at the reader's position.
[[nodiscard]] std::expected<std::vector<PresetSummary>, ReadError> read_preset_summaries(JsonReader& reader);
[[nodiscard]] std::expected<std::vector<ActionTarget>, ReadError> read_action_targets(JsonReader& reader);
[[nodiscard]] std::expected<std::optional<Document>, ReadError> read_document(JsonReader& reader);
[[nodiscard]] std::expected<std::vector<PaletteItem>, ReadError> read_palette_items(JsonReader& reader);
[[nodiscard]] std::expected<std::map<std::string, std::string>, ReadError> read_string_map(JsonReader& reader);
[[nodiscard]] std::expected<std::optional<nlohmann::json>, ReadError> read_optional_json(JsonReader& reader);
[[nodiscard]] std::expected<std::optional<std::string>, ReadError> read_optional_string(JsonReader& reader);
[[nodiscard]] std::expected<std::optional<GridRect>, ReadError> read_optional_grid_rect(JsonReader& reader);
[[nodiscard]] std::expected<bool, ReadError> read_bool(JsonReader& reader);

}  // namespace mirevo
