#pragma once
// The checks an edit passes before it is forwarded to the phone: its kind against the
// watch's mode, the common length limits, the picture, the action, the details, the
// mirrored revision, and the size of the text that will be sent. Pure functions of the
// operation, the watch and the mirrored snapshot; the caller holds the locks
// (submit_preset_edit, in the server).
//
// Lengths: texts the user types in the settings window (details name and description,
// a description action's title and text) count UTF-16 code units, as the front end's
// text fields do; identifiers and machine texts count UTF-8 bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/preset/operation.hpp"
#include "core/preset/preset_watch.hpp"
#include "core/preset/snapshot.hpp"

namespace mirevo {

inline constexpr std::size_t edit_widget_id_max_bytes = 256;
inline constexpr std::size_t edit_text_max_bytes = 320;  // widget_type, field, value
inline constexpr std::size_t library_id_max_bytes = 256;
inline constexpr std::size_t picture_max_bytes = 48'000;
inline constexpr std::size_t preset_target_max_bytes = 256;
inline constexpr std::size_t macro_target_max_bytes = 96;
inline constexpr std::size_t description_title_max_units = 80;
inline constexpr std::size_t description_text_max_units = 600;
inline constexpr std::size_t details_name_max_units = 80;
inline constexpr std::size_t details_description_max_units = 320;
inline constexpr std::size_t details_glyph_max_bytes = 80;
inline constexpr std::size_t action_message_max_bytes = 6'144;
inline constexpr std::size_t picture_message_max_bytes = 49'152;

// Why an edit was not forwarded. Nobody is told beyond "false"; the reasons exist for
// tests and for whoever debugs the editor.
enum class EditRefusal : std::uint8_t {
  no_session,          // no announced session of that phone with a mirror
  no_snapshot,         // nothing mirrored yet
  not_browsing,        // "activate" without a preview_id in the watch
  browse_unsupported,  // "activate" while Snapshot.browse_supported is false
  not_in_library,      // "activate" without a value naming a library preset
  not_editing,         // an editing kind without a preset_id in the watch
  unknown_kind,
  too_long,            // widget_id, widget_type, field or value over its byte limit
  bad_picture,
  bad_action,
  bad_details,
  stale_revision,      // no document mirrored, or another revision
  too_large,           // the message text over its limit
  queue_full,          // the edit queue is full or its session is gone
};

[[nodiscard]] std::string_view edit_refusal_name(EditRefusal refusal) noexcept;

// UTF-16 code units of a UTF-8 text, counted by lead bytes: below 0x80 one, continuation
// bytes none, 0xC0 to 0xEF one, 0xF0 and above two.
[[nodiscard]] std::size_t utf16_units(std::string_view utf8) noexcept;

// "activate" is the browsing kind; these are the editing kinds, compared byte for byte.
[[nodiscard]] bool is_editing_kind(std::string_view kind) noexcept;

// `id` has at most 256 bytes and is the id of a preset of the library.
[[nodiscard]] bool library_has_preset(const std::vector<PresetSummary>& library, std::string_view id) noexcept;

// At most 48000 bytes; "data:image/png;base64", "data:image/webp;base64" or
// "data:image/jpeg;base64" before the first comma; after it at least one byte, each an
// ASCII letter, digit, "+", "/" or "=".
[[nodiscard]] bool is_picture_data_url(std::string_view text) noexcept;

// Only with "update_key" and field "picture", while the phone accepts saving.
[[nodiscard]] bool check_picture_field(const Operation& operation, const Snapshot& snapshot,
                                       std::string_view picture) noexcept;
// Where an action may stand ("add" of a "KEY" that the action palette offers with this
// action's kind, or "update_key" of field "action") and the action's own limits.
[[nodiscard]] bool check_action_field(const Operation& operation, const Snapshot& snapshot,
                                      const KeyAction& action) noexcept;
// Only with "save", and within the three detail limits.
[[nodiscard]] bool check_save_details(std::string_view kind, const PresetDetailsChange& details) noexcept;

// Every check, in order, against the watch (read under its lock) and the mirrored
// snapshot; the request stamped with the watch's generation, or the first refusal.
[[nodiscard]] std::expected<EditRequest, EditRefusal> prepare_edit(const Operation& operation,
                                                                   const PresetWatch& watch,
                                                                   const std::optional<Snapshot>& snapshot);

}  // namespace mirevo
