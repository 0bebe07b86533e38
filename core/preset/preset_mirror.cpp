/*
 * Keeps the desktop's copy of one phone's preset state and decides which frames may change it. A
 * frame's text is collected by take_mirror_text, parsed by read_mirror_text, which does not touch
 * the mirror, and stored by keep_mirror_record, which tests the generation again.
 * update_preset_watch changes what is watched and, for a new target, moves the generation on, so
 * that frames from the former one are ignored. The view functions turn what is kept into JSON.
 */
#include "core/preset/preset_mirror.hpp"

#include <utility>

#include "core/preset/record_json.hpp"

namespace mirevo {
namespace {

constexpr std::uint8_t first_chunk_bit = 1;
constexpr std::uint8_t last_chunk_bit = 2;

// Needs at least four bytes and does not check for them; the caller tests the length first. The
// highest byte comes first: 00 00 01 02 gives 258.
std::uint32_t read_be32(std::span<const std::uint8_t> bytes) noexcept {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

}  // namespace

// The sending ends live in the mirror and the receiving ends go to the caller, so destroying the
// mirror also tells the edit receiver that no more edits will come.
NewPresetMirror new_preset_mirror() {
  auto watch = make_watch_channel();
  auto edits = make_edit_queue();
  auto mirror = std::make_shared<PresetMirror>();
  mirror->watch_channel = std::move(watch.sender);
  mirror->edit_queue = std::move(edits.sender);
  return NewPresetMirror{std::move(mirror), std::move(watch.receiver), std::move(edits.receiver)};
}

std::optional<MirrorText> take_mirror_text(PresetMirror& mirror, std::span<const std::uint8_t> payload) {
  if (payload.size() < mirror_header_size) return std::nullopt;
  const auto watch = mirror.watch_channel.read();
  const std::uint32_t generation = read_be32(payload);
  const std::uint8_t type = payload[4];
  // Stale and unwatched traffic stops here, before any text is looked at.
  if (!watch->watching || generation != watch->generation || payload.size() > mirror_payload_max ||
      type > static_cast<std::uint8_t>(MirrorFrameType::interaction)) {
    return std::nullopt;
  }
  const auto chunk = payload.subspan(mirror_header_size);
  const std::string_view text(reinterpret_cast<const char*>(chunk.data()), chunk.size());

  if (type == static_cast<std::uint8_t>(MirrorFrameType::interaction)) {
    // An interaction leaves a snapshot being collected alone.
    return MirrorText{MirrorChange::interaction, generation, std::string(text)};
  }
  // The two low bits mark the ends of a snapshot: 3 is a whole one in a single frame, while a
  // longer one runs 1, then 0 for each middle chunk, then 2. A first chunk discards whatever was
  // half collected.
  if ((type & first_chunk_bit) != 0) {
    mirror.pending_text.emplace();
  } else {
    // A chunk with no beginning is dropped. After an overflow this also skips the rest of that
    // snapshot, up to the next first chunk.
    if (!mirror.pending_text) return std::nullopt;
    if (mirror.pending_text->size() + text.size() > mirror_pending_max) {
      mirror.pending_text.reset();
      return std::nullopt;
    }
  }
  // A first chunk is at most mirror_text_max bytes, well within the limit.
  mirror.pending_text->append(text);
  if ((type & last_chunk_bit) == 0) return std::nullopt;
  MirrorText out{MirrorChange::snapshot, generation, std::move(*mirror.pending_text)};
  // Moving the string out leaves the optional engaged, so without this reset a stray later chunk
  // would be taken as a continuation.
  mirror.pending_text.reset();
  return out;
}

std::optional<MirrorRecord> read_mirror_text(const MirrorText& text) {
  if (text.what == MirrorChange::interaction) {
    auto interaction = read_interaction(text.text);
    if (!interaction) return std::nullopt;
    return MirrorRecord{text.generation, std::move(*interaction)};
  }
  if (text.what == MirrorChange::snapshot) {
    auto snapshot = read_snapshot(text.text);
    if (!snapshot) return std::nullopt;
    return MirrorRecord{text.generation, std::move(*snapshot)};
  }
  return std::nullopt;
}

MirrorChange keep_mirror_record(PresetMirror& mirror, MirrorRecord record) {
  const auto watch = mirror.watch_channel.read();
  // The watch may have moved on while the text was read with no lock held.
  if (!watch->watching || record.generation != watch->generation) return MirrorChange::none;

  if (auto* interaction = std::get_if<Interaction>(&record.record)) {
    // Only forward in revision; an equal revision replaces.
    if (mirror.interaction && interaction->revision < mirror.interaction->revision) return MirrorChange::none;
    mirror.interaction = std::move(*interaction);
    return MirrorChange::interaction;
  }

  auto& snapshot = std::get<Snapshot>(record.record);
  // A snapshot is kept when it has no document, or when its document is the watched
  // preset; a document that arrives while no preset is watched is never kept.
  if (snapshot.document && watched_id_differs(*watch, snapshot.document->id)) return MirrorChange::none;
  // The catalog gets its own place, so a later snapshot that comes without one does not erase it.
  // The refusal above comes first, so a snapshot of another preset does not bring its catalog in
  // either.
  if (snapshot.editor_catalog) {
    mirror.editor_catalog = std::move(*snapshot.editor_catalog);
    snapshot.editor_catalog.reset();
  }
  mirror.snapshot = std::move(snapshot);
  return MirrorChange::snapshot;
}

MirrorChange apply_mirror_frame(PresetMirror& mirror, std::span<const std::uint8_t> payload) {
  auto text = take_mirror_text(mirror, payload);
  if (!text) return MirrorChange::none;
  auto record = read_mirror_text(*text);
  if (!record) return MirrorChange::none;
  return keep_mirror_record(mirror, std::move(*record));
}

// A choice that names another phone, or none, makes this one unwatched.
WatchUpdate update_preset_watch(PresetMirror& mirror, std::string_view phone_id, const WatchChoice& choice) {
  const bool target = choice.phone_id && *choice.phone_id == phone_id;
  std::optional<std::string> new_id;
  if (target && choice.preset_id) new_id = *choice.preset_id;  // an empty id counts as given

  PresetWatch next;
  next.watching = target;
  if (choice.preview_only) {
    next.preview_id = std::move(new_id);
  } else {
    next.preset_id = std::move(new_id);
  }
  // Left at its default for an unwatched phone, so a change of dark alone does not count as a
  // change there.
  if (target) next.dark = choice.dark;

  bool same_target = false;
  bool same_dark = false;
  {
    const auto current = mirror.watch_channel.read();
    same_target = current->watching == next.watching && current->preset_id == next.preset_id &&
                  current->preview_id == next.preview_id;
    same_dark = current->dark == next.dark;
    next.generation = current->generation;
  }
  if (same_target && same_dark) return WatchUpdate::unchanged;
  if (same_target) {
    // Frames the phone produced under this generation stay valid.
    store_preset_watch(mirror.watch_channel, std::move(next));
    return WatchUpdate::dark_only;
  }

  // Text collected under the old generation must not be joined to chunks of the new one.
  mirror.pending_text.reset();
  mirror.interaction.reset();
  if (target) {
    if (mirror.snapshot) {
      // The library, flags and palettes still hold for the phone; what belonged to the
      // previous preset goes.
      mirror.snapshot->document.reset();
      mirror.snapshot->error.reset();
      mirror.snapshot->result.reset();
      mirror.snapshot->response = 0;
    }
  } else {
    // The editor catalog is kept even now, but mirror_editor_catalog_view withholds it until the
    // phone is watched again.
    mirror.snapshot.reset();
  }
  next.generation += 1;  // wraps from 4294967295 to 0
  store_preset_watch(mirror.watch_channel, std::move(next));
  return WatchUpdate::new_target;
}

// Revisions must match exactly: with the document at 8, an interaction for 7 is outdated, and one
// for 9 is not shown until a snapshot with revision 9 is kept.
bool interaction_is_current(const PresetMirror& mirror) noexcept {
  return mirror.snapshot && mirror.snapshot->document && mirror.interaction &&
         mirror.interaction->revision == mirror.snapshot->document->revision;
}

std::optional<nlohmann::json> mirror_snapshot_view(const PresetMirror& mirror) {
  if (!mirror.snapshot) return std::nullopt;
  nlohmann::json view = snapshot_json(*mirror.snapshot);
  view["interaction"] = interaction_is_current(mirror) ? interaction_json(*mirror.interaction) : nlohmann::json(nullptr);
  return view;
}

std::optional<nlohmann::json> mirror_interaction_view(const PresetMirror& mirror) {
  if (!interaction_is_current(mirror)) return std::nullopt;
  return interaction_json(*mirror.interaction);
}

std::optional<nlohmann::json> mirror_editor_catalog_view(const PresetMirror& mirror) {
  bool watching = false;
  {
    const auto watch = mirror.watch_channel.read();
    watching = watch->watching;
  }
  if (!watching || !mirror.editor_catalog) return std::nullopt;
  return *mirror.editor_catalog;
}

}  // namespace mirevo
