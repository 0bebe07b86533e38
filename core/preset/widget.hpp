#pragma once
// What stands on a mirrored preset's grid, exactly as the phone sends it inside a
// snapshot: widgets, their glyphs, tools and key settings, the key's action, and grid
// rectangles. The readers check form and type only; what a widget means (type names,
// icons, fills, tool ids) is the phone's and is passed through as it came.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/preset/strict_reader.hpp"

namespace mirevo {

// A rectangle of grid cells: zero-based top-left cell and size in cells.
struct GridRect {
  std::uint32_t col = 0;
  std::uint32_t row = 0;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  bool operator==(const GridRect&) const = default;
};

struct Glyph {
  std::optional<std::string> icon;
  std::optional<std::string> text;
  bool operator==(const Glyph&) const = default;
};

// One tool button of a widget (the trackpad's tools).
struct WidgetTool {
  std::string id;
  std::string label;
  std::string icon;  // an image data URL
  bool enabled = false;
  bool active = false;
  bool locked = false;
  bool operator==(const WidgetTool&) const = default;
};

// The variants in this order; the index of KeyAction::value follows it.
enum class KeyActionKind : std::uint8_t { preset, macro, description };

// What a key does instead of sending keys. In JSON the tag is the member "kind" of the
// same object, beside the variant's fields.
struct KeyAction {
  struct Preset {
    std::string target;  // a PresetSummary id of the library
    bool operator==(const Preset&) const = default;
  };
  struct Macro {
    std::string target;  // an ActionTarget id of the macros
    bool operator==(const Macro&) const = default;
  };
  struct Description {
    std::string title;
    std::string text;
    bool operator==(const Description&) const = default;
  };

  std::variant<Preset, Macro, Description> value;

  [[nodiscard]] KeyActionKind kind() const noexcept { return static_cast<KeyActionKind>(value.index()); }
  bool operator==(const KeyAction&) const = default;
};

// "preset", "macro" or "description".
[[nodiscard]] std::string_view key_action_kind_name(KeyActionKind kind) noexcept;

struct KeyProperties {
  std::string label;
  std::string shortcut;                         // the phone's display text of the assigned keys
  std::vector<std::uint32_t> usages;            // HID keyboard page, in the order of assignment
  std::optional<std::uint16_t> consumer_usage;  // HID consumer page
  std::optional<KeyAction> action;
  bool keyboard = false;
  std::string icon;  // "" default icon, "none", else an icon id of the editor catalogue
  std::string fill;  // a fill id
  bool show_label = false;
  bool operator==(const KeyProperties&) const = default;
};

// One control on the preset's grid, in the phone's order.
struct Widget {
  std::string id;
  std::string label;
  std::uint32_t col = 0;
  std::uint32_t row = 0;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  std::optional<std::string> type;  // "KEY", "TRACKPAD", ...; a name ending "_H" is horizontal
  std::optional<std::string> caption;
  std::optional<std::string> icon;     // image data URL
  std::optional<std::string> picture;  // image data URL
  std::vector<Glyph> glyphs;
  std::optional<std::uint32_t> fill_rgb;  // 0xRRGGBB, not checked to fit 24 bits
  std::optional<std::uint32_t> ink_rgb;
  std::optional<std::vector<std::string>> mouse_buttons;
  std::optional<bool> can_delete;
  std::optional<bool> can_duplicate;
  std::optional<bool> can_rotate;
  std::optional<KeyProperties> key;
  std::optional<std::uint32_t> min_cols;
  std::optional<std::uint32_t> min_rows;
  std::vector<WidgetTool> tools;
  bool operator==(const Widget&) const = default;
};

// Value readers used by the record tables (record_reader.hpp); each reads one value at
// the reader's position.
[[nodiscard]] ReadStatus read_value(JsonReader& reader, GridRect& out);
[[nodiscard]] ReadStatus read_value(JsonReader& reader, Glyph& out);
[[nodiscard]] ReadStatus read_value(JsonReader& reader, WidgetTool& out);
[[nodiscard]] ReadStatus read_value(JsonReader& reader, KeyAction& out);
[[nodiscard]] ReadStatus read_value(JsonReader& reader, KeyProperties& out);
[[nodiscard]] ReadStatus read_value(JsonReader& reader, Widget& out);

[[nodiscard]] std::expected<std::vector<Widget>, ReadError> read_widgets(JsonReader& reader);
[[nodiscard]] std::expected<Widget, ReadError> read_widget(JsonReader& reader);
[[nodiscard]] std::expected<std::vector<Glyph>, ReadError> read_glyphs(JsonReader& reader);
[[nodiscard]] std::expected<std::vector<WidgetTool>, ReadError> read_widget_tools(JsonReader& reader);
// Null gives none.
[[nodiscard]] std::expected<std::optional<KeyProperties>, ReadError> read_key_properties(JsonReader& reader);
[[nodiscard]] std::expected<std::optional<KeyAction>, ReadError> read_optional_key_action(JsonReader& reader);
[[nodiscard]] std::expected<KeyAction, ReadError> read_key_action(JsonReader& reader);
[[nodiscard]] std::expected<KeyActionKind, ReadError> read_key_action_kind(JsonReader& reader);
[[nodiscard]] std::expected<std::vector<GridRect>, ReadError> read_grid_rects(JsonReader& reader);
[[nodiscard]] std::expected<GridRect, ReadError> read_grid_rect(JsonReader& reader);
[[nodiscard]] std::expected<std::optional<std::vector<std::string>>, ReadError> read_optional_string_list(
    JsonReader& reader);
[[nodiscard]] std::expected<std::uint32_t, ReadError> read_u32(JsonReader& reader);
[[nodiscard]] std::expected<std::optional<std::uint32_t>, ReadError> read_optional_u32(JsonReader& reader);
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ReadError> read_u32_list(JsonReader& reader);
[[nodiscard]] std::expected<std::optional<std::uint16_t>, ReadError> read_optional_u16(JsonReader& reader);
[[nodiscard]] std::expected<std::optional<bool>, ReadError> read_optional_bool(JsonReader& reader);

}  // namespace mirevo
