/*
 * Decides whether one edit may go on to the phone and, if so, builds the request for it.
 * prepare_edit is the entry: it tests the operation against the watch and the mirrored snapshot,
 * calls the smaller predicates for the picture, the action and the details, and stops at the first
 * refusal. Only an operation that passes these tests is turned into an EditRequest, stamped with
 * the generation and then measured.
 */
#include "core/preset/edit_checks.hpp"

#include <algorithm>
#include <array>
#include <variant>

namespace mirevo {
namespace {

// The size is written out, so a new kind needs the 17 raised as well. Raising it without adding a
// string would leave an empty entry, and an empty kind would then match.
constexpr std::array<std::string_view, 17> editing_kinds{
    "add",    "transform", "update_key", "trackpad_tool", "rotate_widget", "duplicate_widget",
    "delete", "update_volume", "select", "hover", "preview", "save", "undo", "redo", "copy", "reset", "cancel",
};

constexpr bool is_ascii_alnum(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool fits_bytes(const std::optional<std::string>& text, std::size_t max) noexcept {
  return !text || text->size() <= max;
}

bool is_macro_target(std::string_view target) noexcept {
  if (target.empty() || target.size() > macro_target_max_bytes) return false;
  return std::all_of(target.begin(), target.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
  });
}

// The limits depend on which alternative the variant holds. Preset and Macro are tried first, so
// std::get is reached with Description; a further alternative would make it throw, and since the
// function is noexcept that would end the program.
bool action_within_limits(const KeyAction& action) noexcept {
  if (const auto* preset = std::get_if<KeyAction::Preset>(&action.value)) {
    return !preset->target.empty() && preset->target.size() <= preset_target_max_bytes;
  }
  if (const auto* macro = std::get_if<KeyAction::Macro>(&action.value)) return is_macro_target(macro->target);
  const auto& description = std::get<KeyAction::Description>(action.value);
  return utf16_units(description.title) <= description_title_max_units &&
         utf16_units(description.text) <= description_text_max_units;
}

}  // namespace

std::string_view edit_refusal_name(EditRefusal refusal) noexcept {
  switch (refusal) {
    case EditRefusal::no_session: return "no_session";
    case EditRefusal::no_snapshot: return "no_snapshot";
    case EditRefusal::not_browsing: return "not_browsing";
    case EditRefusal::browse_unsupported: return "browse_unsupported";
    case EditRefusal::not_in_library: return "not_in_library";
    case EditRefusal::not_editing: return "not_editing";
    case EditRefusal::unknown_kind: return "unknown_kind";
    case EditRefusal::too_long: return "too_long";
    case EditRefusal::bad_picture: return "bad_picture";
    case EditRefusal::bad_action: return "bad_action";
    case EditRefusal::bad_details: return "bad_details";
    case EditRefusal::stale_revision: return "stale_revision";
    case EditRefusal::too_large: return "too_large";
    case EditRefusal::queue_full: return "queue_full";
  }
  return "unknown";
}

// For example, the bytes 61, C3 A9, E2 82 AC and F0 9F 98 80 are four characters in ten bytes and
// count 1 + 1 + 1 + 2 = 5 units. The text is not validated here.
std::size_t utf16_units(std::string_view utf8) noexcept {
  std::size_t units = 0;
  for (const char ch : utf8) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x80) {
      units += 1;
    } else if (byte < 0xC0) {
      // a continuation byte
    } else if (byte < 0xF0) {
      units += 1;
    } else {
      units += 2;  // a character above U+FFFF: a surrogate pair
    }
  }
  return units;
}

bool is_editing_kind(std::string_view kind) noexcept {
  return std::find(editing_kinds.begin(), editing_kinds.end(), kind) != editing_kinds.end();
}

bool library_has_preset(const std::vector<PresetSummary>& library, std::string_view id) noexcept {
  if (id.size() > library_id_max_bytes) return false;
  return std::any_of(library.begin(), library.end(), [&](const PresetSummary& summary) { return summary.id == id; });
}

bool is_picture_data_url(std::string_view text) noexcept {
  if (text.size() > picture_max_bytes) return false;
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  const std::string_view head = text.substr(0, comma);
  if (head != "data:image/png;base64" && head != "data:image/webp;base64" && head != "data:image/jpeg;base64") {
    return false;
  }
  // When the comma is the last character, comma + 1 equals the size, which substr accepts, and the
  // empty body is refused next. A second comma is refused too, as it is not in the alphabet below.
  const std::string_view body = text.substr(comma + 1);
  if (body.empty()) return false;
  return std::all_of(body.begin(), body.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return is_ascii_alnum(c) || c == '+' || c == '/' || c == '=';
  });
}

bool check_picture_field(const Operation& operation, const Snapshot& snapshot, std::string_view picture) noexcept {
  return operation.kind == "update_key" && operation.field == "picture" && snapshot.can_save &&
         is_picture_data_url(picture);
}

bool check_action_field(const Operation& operation, const Snapshot& snapshot, const KeyAction& action) noexcept {
  if (operation.kind == "add") {
    if (operation.widget_type != "KEY") return false;
    const std::string_view wanted = key_action_kind_name(action.kind());
    // The palette must hold a KEY item whose own action equals this kind's name; an item without
    // an action does not count.
    const bool offered =
        std::any_of(snapshot.action_palette.begin(), snapshot.action_palette.end(), [&](const PaletteItem& item) {
          return item.type == "KEY" && item.action && *item.action == wanted;
        });
    if (!offered) return false;
  } else if (operation.kind == "update_key") {
    if (operation.field != "action") return false;
  } else {
    return false;
  }
  return action_within_limits(action);
}

bool check_save_details(std::string_view kind, const PresetDetailsChange& details) noexcept {
  return kind == "save" && utf16_units(details.name) <= details_name_max_units &&
         utf16_units(details.description) <= details_description_max_units &&
         details.glyph.size() <= details_glyph_max_bytes;
}

std::expected<EditRequest, EditRefusal> prepare_edit(const Operation& operation, const PresetWatch& watch,
                                                     const std::optional<Snapshot>& snapshot) {
  if (!snapshot) return std::unexpected(EditRefusal::no_snapshot);

  // Browsing needs preview_id and editing needs preset_id, and update_preset_watch fills at most
  // one of them, so an edit meant for the other mode stops here.
  if (operation.kind == "activate") {
    if (!watch.preview_id) return std::unexpected(EditRefusal::not_browsing);
    if (!snapshot->browse_supported) return std::unexpected(EditRefusal::browse_unsupported);
    if (!operation.value || !library_has_preset(snapshot->library, *operation.value)) {
      return std::unexpected(EditRefusal::not_in_library);
    }
  } else {
    if (!watch.preset_id) return std::unexpected(EditRefusal::not_editing);
    if (!is_editing_kind(operation.kind)) return std::unexpected(EditRefusal::unknown_kind);
  }

  if (!fits_bytes(operation.widget_id, edit_widget_id_max_bytes) ||
      !fits_bytes(operation.widget_type, edit_text_max_bytes) || !fits_bytes(operation.field, edit_text_max_bytes) ||
      !fits_bytes(operation.value, edit_text_max_bytes)) {
    return std::unexpected(EditRefusal::too_long);
  }
  // A picture that is present but empty is still checked, and refused.
  if (operation.picture && !check_picture_field(operation, *snapshot, *operation.picture)) {
    return std::unexpected(EditRefusal::bad_picture);
  }
  if (operation.action && !check_action_field(operation, *snapshot, *operation.action)) {
    return std::unexpected(EditRefusal::bad_action);
  }
  if (operation.details && !check_save_details(operation.kind, *operation.details)) {
    return std::unexpected(EditRefusal::bad_details);
  }
  // Any difference refuses: with the document at revision 7, edits made against 6 or 8 both fail.
  // Because this comes after the content checks, a malformed edit is reported as such even when it
  // is stale too.
  if (!snapshot->document || snapshot->document->revision != operation.revision) {
    return std::unexpected(EditRefusal::stale_revision);
  }

  EditRequest request = build_edit_request(operation);
  // Added before the size is measured, because it is part of the text that is sent.
  request.members["generation"] = watch.generation;

  // Only edits that carry an action or a picture can exceed what the phone reads; the
  // other members are bounded by the limits above.
  if (operation.action || operation.picture) {
    // A picture and an action cannot both get this far, since they need different values of field
    // or kind, so one limit applies. A picture of 48000 bytes leaves 49152 - 48000 = 1152 bytes
    // for everything around it.
    const std::size_t limit = operation.picture ? picture_message_max_bytes : action_message_max_bytes;
    if (edit_request_too_large(request, limit)) return std::unexpected(EditRefusal::too_large);
  }
  return request;
}

}  // namespace mirevo
