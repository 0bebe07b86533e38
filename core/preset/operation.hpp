#pragma once
// One edit of the desktop preset editor (Operation) and what goes to the phone for it
// (EditRequest, sent as {"operation": ...} in a kind 76 frame). The desktop never
// applies an edit itself: it reads the operation by the strict record rules, checks it
// against the mirrored state (edit_checks.hpp) and forwards it; the phone applies it and
// streams its new state back.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/preset/strict_reader.hpp"
#include "core/preset/widget.hpp"

namespace mirevo {

// The preset's own details as the user edited them; only with "save".
struct PresetDetailsChange {
  std::string name;
  std::string description;
  std::string glyph;  // the id of the preset's icon choice
  bool operator==(const PresetDetailsChange&) const = default;
};

struct Operation {
  std::string kind;             // one of the edit kinds (edit_checks.hpp)
  std::uint64_t request = 0;    // echoed by the phone in Snapshot.response; 0 for interactions
  std::uint64_t revision = 0;   // the Document.revision the edit was made against
  std::optional<std::string> widget_id;
  std::optional<std::uint32_t> col;  // a target rectangle, in cells
  std::optional<std::uint32_t> row;
  std::optional<std::uint32_t> cols;
  std::optional<std::uint32_t> rows;
  std::optional<std::string> widget_type;  // a PaletteItem.type to add
  std::optional<std::string> field;        // the property, tool or button changed
  std::optional<std::string> value;
  std::optional<PresetDetailsChange> details;
  std::optional<KeyAction> action;
  std::optional<std::string> picture;  // an image data URL
  bool operator==(const Operation&) const = default;
};

// Object form (members in any order, unknown ones skipped, null or missing optional
// members none) or array form (exactly 14 elements; 3 for the details).
[[nodiscard]] ReadStatus read_value(JsonReader& reader, PresetDetailsChange& out);
[[nodiscard]] ReadStatus read_value(JsonReader& reader, Operation& out);

// A whole text, as the fuzz target and the tests give it.
[[nodiscard]] std::expected<Operation, ReadError> read_operation_text(std::string_view text);
// The command argument, already parsed by the bridge, through the same rules.
[[nodiscard]] std::expected<Operation, ReadError> read_operation(const nlohmann::json& value);

// What goes to the phone: all 14 members of the operation under their own names, an
// absent value as null, and "generation", the watch generation under which the edit was
// accepted. nlohmann objects keep their keys in byte order, as the phone expects.
struct EditRequest {
  nlohmann::json members;
  bool operator==(const EditRequest&) const = default;
};

// The 14 members, without "generation".
[[nodiscard]] EditRequest build_edit_request(const Operation& operation);
// {"operation": request} as the compact text that the session sends.
[[nodiscard]] std::string edit_message_text(const EditRequest& request);
// The text of {"operation": request} is longer than `limit` bytes.
[[nodiscard]] bool edit_request_too_large(const EditRequest& request, std::size_t limit);

}  // namespace mirevo
