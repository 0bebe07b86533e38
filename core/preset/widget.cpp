/*
 * Reads the widgets of a mirrored preset from a JsonReader into the structs of widget.hpp. Plain
 * records are described by field tables, which the read_value overloads hand to read_record. A
 * KeyAction is read by hand because its fields depend on its kind: in the object form the kind may
 * come after the fields, so they are held back, while in the array form it comes first. Both forms
 * share read_key_action_kind and empty_action. The functions at the end fix the type for read_as,
 * so a caller needs only widget.hpp and not the templates of record_reader.hpp.
 */
#include "core/preset/widget.hpp"

#include <array>
#include <utility>

#include "core/preset/record_reader.hpp"

namespace mirevo {
namespace {

using P = Presence;

// std::array deduces one element type from its initializers, so in each of these tables every
// field<...> must have the same type, even where the members differ in type.
constexpr std::array grid_rect_fields{
    field<&GridRect::col, P::required>("col"),
    field<&GridRect::row, P::required>("row"),
    field<&GridRect::cols, P::required>("cols"),
    field<&GridRect::rows, P::required>("rows"),
};

constexpr std::array glyph_fields{
    field<&Glyph::icon, P::optional>("icon"),
    field<&Glyph::text, P::optional>("text"),
};

constexpr std::array widget_tool_fields{
    field<&WidgetTool::id, P::required>("id"),           field<&WidgetTool::label, P::required>("label"),
    field<&WidgetTool::icon, P::required>("icon"),       field<&WidgetTool::enabled, P::required>("enabled"),
    field<&WidgetTool::active, P::required>("active"),   field<&WidgetTool::locked, P::required>("locked"),
};

constexpr std::array key_properties_fields{
    field<&KeyProperties::label, P::required>("label"),
    field<&KeyProperties::shortcut, P::required>("shortcut"),
    field<&KeyProperties::usages, P::defaulted>("usages"),
    field<&KeyProperties::consumer_usage, P::optional>("consumer_usage"),
    field<&KeyProperties::action, P::optional>("action"),
    field<&KeyProperties::keyboard, P::required>("keyboard"),
    field<&KeyProperties::icon, P::required>("icon"),
    field<&KeyProperties::fill, P::required>("fill"),
    field<&KeyProperties::show_label, P::required>("show_label"),
};

// Presence follows the member's type here: std::optional members are optional, plain vectors are
// defaulted, the rest are required. So a missing mouse_buttons can be told from an empty list,
// while glyphs and tools can only be empty. The rows stand in the order of the struct's members;
// keep it so when adding one.
constexpr std::array widget_fields{
    field<&Widget::id, P::required>("id"),
    field<&Widget::label, P::required>("label"),
    field<&Widget::col, P::required>("col"),
    field<&Widget::row, P::required>("row"),
    field<&Widget::cols, P::required>("cols"),
    field<&Widget::rows, P::required>("rows"),
    field<&Widget::type, P::optional>("type"),
    field<&Widget::caption, P::optional>("caption"),
    field<&Widget::icon, P::optional>("icon"),
    field<&Widget::picture, P::optional>("picture"),
    field<&Widget::glyphs, P::defaulted>("glyphs"),
    field<&Widget::fill_rgb, P::optional>("fill_rgb"),
    field<&Widget::ink_rgb, P::optional>("ink_rgb"),
    field<&Widget::mouse_buttons, P::optional>("mouse_buttons"),
    field<&Widget::can_delete, P::optional>("can_delete"),
    field<&Widget::can_duplicate, P::optional>("can_duplicate"),
    field<&Widget::can_rotate, P::optional>("can_rotate"),
    field<&Widget::key, P::optional>("key"),
    field<&Widget::min_cols, P::optional>("min_cols"),
    field<&Widget::min_rows, P::optional>("min_rows"),
    field<&Widget::tools, P::defaulted>("tools"),
};

// The error carries the reader's current offset. For checks made after the loop over the members,
// that is behind the closing brace, not at the faulty member.
ReadError action_error(const JsonReader& reader, ReadErrorKind kind, std::string what) {
  return reader.error(kind, "KeyAction: " + std::move(what));
}

// A member of an action object other than "kind", held until the kind is known.
struct HeldMember {
  // A JSON null still fills the optional, so a null target is refused as a wrong type and not as a
  // missing field.
  std::optional<nlohmann::json> value;
  bool twice = false;
};

// Judges a held member only once the kind has shown that it is needed. A repeated member is
// reported before its type is looked at, so two targets give duplicate_field even if the first is
// a number.
ReadStatus take_held_field(const JsonReader& reader, HeldMember& held, std::string_view name, std::string& out) {
  if (held.twice) return std::unexpected(action_error(reader, ReadErrorKind::duplicate_field, std::string(name)));
  if (!held.value) return std::unexpected(action_error(reader, ReadErrorKind::missing_field, std::string(name)));
  // get_ref throws when the stored type differs, so this check must come before it.
  if (!held.value->is_string()) {
    return std::unexpected(action_error(reader, ReadErrorKind::invalid_type, std::string(name) + ": expected a string"));
  }
  // Moves the text out of the held value, so a member can be taken only once.
  out = std::move(held.value->get_ref<std::string&>());
  return {};
}

// Builds the variant alternative that belongs to the kind, with empty strings for the caller to
// fill. The alternative is picked by type, and KeyAction::kind() then gives the same kind back as
// long as the enum and the variant keep the same order.
KeyAction empty_action(KeyActionKind kind) {
  switch (kind) {
    case KeyActionKind::preset: return KeyAction{KeyAction::Preset{}};
    case KeyActionKind::macro: return KeyAction{KeyAction::Macro{}};
    case KeyActionKind::description: break;
  }
  return KeyAction{KeyAction::Description{}};
}

// Collects the members in any order, then fills the variant that the kind selects. For example,
// {"title":5,"target":"a","kind":"preset"} is accepted: title is held but preset never asks for
// it. If a field check fails at the end, out has already been replaced by an action with empty or
// partly filled strings.
ReadStatus read_action_object(JsonReader& reader, KeyAction& out) {
  if (auto status = reader.begin_object(); !status) return status;
  std::optional<KeyActionKind> kind;
  HeldMember target;
  HeldMember title;
  HeldMember text;
  std::string_view key;
  for (;;) {
    auto more = reader.next_member(key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (key == "kind") {
      // A second kind fails at once, before its value is read, whereas other repeated members
      // count only if the chosen kind uses them.
      if (kind) return std::unexpected(action_error(reader, ReadErrorKind::duplicate_field, "kind"));
      auto read = read_key_action_kind(reader);
      if (!read) return std::unexpected(std::move(read.error()));
      kind = *read;
      continue;
    }
    // The slot must be chosen before the value is read, because key is a view that the next call
    // on the reader makes invalid.
    HeldMember* slot = key == "target" ? &target : key == "title" ? &title : key == "text" ? &text : nullptr;
    // Held members of any key are read in full and spend nesting, unlike skipped ones.
    nlohmann::json value;
    if (auto status = reader.read_json_value(value); !status) return status;
    if (slot == nullptr) continue;
    // The first value stays and the repeat is only marked; its value has still been parsed, so
    // malformed JSON in it fails the whole read.
    if (slot->value) {
      slot->twice = true;
    } else {
      slot->value = std::move(value);
    }
  }
  // Also the result for an empty object.
  if (!kind) return std::unexpected(action_error(reader, ReadErrorKind::missing_field, "kind"));
  out = empty_action(*kind);
  if (auto* preset = std::get_if<KeyAction::Preset>(&out.value)) return take_held_field(reader, target, "target", preset->target);
  if (auto* macro = std::get_if<KeyAction::Macro>(&out.value)) return take_held_field(reader, target, "target", macro->target);
  auto& description = std::get<KeyAction::Description>(out.value);
  if (auto status = take_held_field(reader, title, "title", description.title); !status) return status;
  return take_held_field(reader, text, "text", description.text);
}

// Reads the form [kind, field, ...], such as ["description","title","text"]. All elements are read
// and checked before out is touched, so a failure leaves out as it was.
ReadStatus read_action_array(JsonReader& reader, KeyAction& out) {
  if (auto status = reader.begin_array(); !status) return status;
  auto more = reader.next_element();
  if (!more) return std::unexpected(std::move(more.error()));
  // An empty array has no kind, so it is refused as a missing field and not as a wrong length.
  if (!*more) return std::unexpected(action_error(reader, ReadErrorKind::missing_field, "kind"));
  auto kind = read_key_action_kind(reader);
  if (!kind) return std::unexpected(std::move(kind.error()));
  std::vector<nlohmann::json> held;
  for (;;) {
    more = reader.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    held.emplace_back();
    if (auto status = reader.read_json_value(held.back()); !status) return status;
  }
  // Counts the fields after the kind. The message below adds one for the kind itself: ["preset"]
  // holds 0 fields and is reported as an array of 1 element.
  const std::size_t wanted = *kind == KeyActionKind::description ? 2 : 1;
  if (held.size() != wanted) {
    return std::unexpected(action_error(reader, ReadErrorKind::invalid_length,
                                        "array form of " + std::to_string(held.size() + 1) + " elements"));
  }
  // The length is judged first, so ["preset",1,2] gives invalid_length and not invalid_type.
  for (const auto& element : held) {
    if (!element.is_string()) {
      return std::unexpected(action_error(reader, ReadErrorKind::invalid_type, "expected string fields"));
    }
  }
  out = empty_action(*kind);
  // Relies on the checks above: i is below held.size() and the element is a string. Each index is
  // taken once, since the text is moved out.
  const auto take = [&](std::size_t i) { return std::move(held[i].get_ref<std::string&>()); };
  if (auto* preset = std::get_if<KeyAction::Preset>(&out.value)) {
    preset->target = take(0);
  } else if (auto* macro = std::get_if<KeyAction::Macro>(&out.value)) {
    macro->target = take(0);
  } else {
    auto& description = std::get<KeyAction::Description>(out.value);
    description.title = take(0);
    description.text = take(1);
  }
  return {};
}

}  // namespace

// The names must match those that read_key_action_kind accepts. The views point to literals and
// stay valid; a value outside the enum gives an empty view.
std::string_view key_action_kind_name(KeyActionKind kind) noexcept {
  switch (kind) {
    case KeyActionKind::preset: return "preset";
    case KeyActionKind::macro: return "macro";
    case KeyActionKind::description: return "description";
  }
  return "";
}

ReadStatus read_value(JsonReader& reader, GridRect& out) { return read_record(reader, out, "GridRect", grid_rect_fields); }
ReadStatus read_value(JsonReader& reader, Glyph& out) { return read_record(reader, out, "Glyph", glyph_fields); }
ReadStatus read_value(JsonReader& reader, WidgetTool& out) {
  return read_record(reader, out, "WidgetTool", widget_tool_fields);
}
ReadStatus read_value(JsonReader& reader, KeyProperties& out) {
  return read_record(reader, out, "KeyProperties", key_properties_fields);
}
ReadStatus read_value(JsonReader& reader, Widget& out) { return read_record(reader, out, "Widget", widget_fields); }

// peek consumes no value, so the chosen reader still finds the opening brace or bracket. Null is
// refused here like any other type.
ReadStatus read_value(JsonReader& reader, KeyAction& out) {
  switch (reader.peek()) {
    case JsonToken::object: return read_action_object(reader, out);
    case JsonToken::array: return read_action_array(reader, out);
    default: return std::unexpected(reader.type_error("KeyAction as an object or array"));
  }
}

// Compares the decoded string exactly, so case matters, but a name written with JSON escapes still
// matches. A new kind needs a branch here, in empty_action and in key_action_kind_name.
std::expected<KeyActionKind, ReadError> read_key_action_kind(JsonReader& reader) {
  std::string name;
  if (auto status = reader.read_string(name); !status) return std::unexpected(std::move(status.error()));
  if (name == "preset") return KeyActionKind::preset;
  if (name == "macro") return KeyActionKind::macro;
  if (name == "description") return KeyActionKind::description;
  return std::unexpected(action_error(reader, ReadErrorKind::unknown_variant,
                                      "unknown kind `" + name + "`, expected one of `preset`, `macro`, `description`"));
}

std::expected<std::vector<Widget>, ReadError> read_widgets(JsonReader& reader) { return read_as<std::vector<Widget>>(reader); }
std::expected<Widget, ReadError> read_widget(JsonReader& reader) { return read_as<Widget>(reader); }
std::expected<std::vector<Glyph>, ReadError> read_glyphs(JsonReader& reader) { return read_as<std::vector<Glyph>>(reader); }
std::expected<std::vector<WidgetTool>, ReadError> read_widget_tools(JsonReader& reader) {
  return read_as<std::vector<WidgetTool>>(reader);
}
std::expected<std::optional<KeyProperties>, ReadError> read_key_properties(JsonReader& reader) {
  return read_as<std::optional<KeyProperties>>(reader);
}
std::expected<std::optional<KeyAction>, ReadError> read_optional_key_action(JsonReader& reader) {
  return read_as<std::optional<KeyAction>>(reader);
}
std::expected<KeyAction, ReadError> read_key_action(JsonReader& reader) { return read_as<KeyAction>(reader); }
std::expected<std::vector<GridRect>, ReadError> read_grid_rects(JsonReader& reader) {
  return read_as<std::vector<GridRect>>(reader);
}
std::expected<GridRect, ReadError> read_grid_rect(JsonReader& reader) { return read_as<GridRect>(reader); }
std::expected<std::optional<std::vector<std::string>>, ReadError> read_optional_string_list(JsonReader& reader) {
  return read_as<std::optional<std::vector<std::string>>>(reader);
}
std::expected<std::uint32_t, ReadError> read_u32(JsonReader& reader) { return read_as<std::uint32_t>(reader); }
std::expected<std::optional<std::uint32_t>, ReadError> read_optional_u32(JsonReader& reader) {
  return read_as<std::optional<std::uint32_t>>(reader);
}
std::expected<std::vector<std::uint32_t>, ReadError> read_u32_list(JsonReader& reader) {
  return read_as<std::vector<std::uint32_t>>(reader);
}
std::expected<std::optional<std::uint16_t>, ReadError> read_optional_u16(JsonReader& reader) {
  return read_as<std::optional<std::uint16_t>>(reader);
}
std::expected<std::optional<bool>, ReadError> read_optional_bool(JsonReader& reader) {
  return read_as<std::optional<bool>>(reader);
}

}  // namespace mirevo
