#pragma once
// What the desktop keeps of one connected phone's preset editor: the last editor state
// and live interaction that the phone sent for the current watch, the editor catalogue,
// the text of a snapshot still arriving in chunks, and the desktop's ends of the watch
// channel and the edit queue.
//
// Locks. A PresetMirror sits in the phone's session entry of the server state; every
// field but the two channel ends is read and changed only under the server-state lock.
// The functions below that touch a mirror expect the caller to hold that lock; those
// that read the watch take its read lock inside it (server state first, then watch).
//
// Kind 76 frames from the phone (MirrorFrame): generation (u32, big-endian), type (one
// byte), then at most 4096 bytes of UTF-8 JSON text or a piece of one. Types 0 to 3 are
// snapshot chunks whose bit 1 means "first" and bit 2 "last" (3: a whole snapshot in one
// frame); type 4 is an interaction; anything else is ignored, silently, as is every
// frame that does not fit the current watch.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/preset/edit_queue.hpp"
#include "core/preset/preset_watch.hpp"
#include "core/preset/snapshot.hpp"

namespace mirevo {

inline constexpr std::size_t mirror_header_size = 5;
inline constexpr std::size_t mirror_text_max = 4096;
inline constexpr std::size_t mirror_payload_max = mirror_header_size + mirror_text_max;
// The most snapshot text collected from chunks: 2 MiB.
inline constexpr std::size_t mirror_pending_max = 2'097'152;

enum class MirrorFrameType : std::uint8_t { middle = 0, first = 1, last = 2, whole = 3, interaction = 4 };

struct PresetMirror {
  // The last kept editor state, without its editor_catalog.
  std::optional<Snapshot> snapshot;
  // Chunks of a snapshot text received so far; never over mirror_pending_max bytes.
  std::optional<std::string> pending_text;
  std::optional<Interaction> interaction;
  // Taken out of the last kept snapshot that carried one; outlives later snapshots.
  std::optional<nlohmann::json> editor_catalog;
  WatchSender watch_channel;
  EditSender edit_queue;
};

// A new mirror holding nothing, its watch the default (unwatched, generation 0), and the
// receiving ends that stay with the session task.
struct NewPresetMirror {
  std::shared_ptr<PresetMirror> mirror;
  WatchReceiver watch;
  EditReceiver edits;
};
[[nodiscard]] NewPresetMirror new_preset_mirror();

// Which server event a kept frame raises.
enum class MirrorChange : std::uint8_t { none, snapshot, interaction };

// ---- Applying a frame in three steps, so that the read of a snapshot text (up to
// 2 MiB) holds no lock. The session task runs them in turn for one frame.

// A text taken out of the mirror to be read with no lock held.
struct MirrorText {
  MirrorChange what = MirrorChange::none;  // snapshot or interaction
  std::uint32_t generation = 0;            // the frame's, checked again before keeping
  std::string text;
};

// Step 1, under the server-state lock (takes the watch read lock): the header checks
// against the watch and the collection of chunks. A text to read when the frame is an
// interaction or completes a snapshot; none when it was ignored or only collected.
[[nodiscard]] std::optional<MirrorText> take_mirror_text(PresetMirror& mirror, std::span<const std::uint8_t> payload);

// A record read from a MirrorText.
struct MirrorRecord {
  std::uint32_t generation = 0;
  std::variant<Snapshot, Interaction> record;
};

// Step 2, no lock: reads the text; none when it does not read.
[[nodiscard]] std::optional<MirrorRecord> read_mirror_text(const MirrorText& text);

// Step 3, under the server-state lock again (takes the watch read lock): keeps the
// record only when the phone is still watched under the record's generation and, for a
// snapshot with a document, that document is still the watched preset. A kept
// snapshot's catalogue moves into the mirror (a snapshot without one leaves the kept
// one); an interaction is kept only when its revision is not below the kept one's.
[[nodiscard]] MirrorChange keep_mirror_record(PresetMirror& mirror, MirrorRecord record);

// The three steps under one hold of the caller's server-state lock.
[[nodiscard]] MirrorChange apply_mirror_frame(PresetMirror& mirror, std::span<const std::uint8_t> payload);

// ---- The desktop's choice of watch.

// What the settings window chose: the phone whose presets it shows (none: no phone),
// the preset it edits or browses, its appearance.
struct WatchChoice {
  std::optional<std::string> phone_id;
  std::optional<std::string> preset_id;
  std::optional<bool> dark;
  bool preview_only = false;  // browse the preset instead of editing it
};

enum class WatchUpdate : std::uint8_t {
  unchanged,   // nothing stored, the phone is told nothing
  dark_only,   // stored with the same generation; the mirror kept
  new_target,  // stored with the next generation; the mirror cleared for it
};

// For one mirrored phone (`phone_id`, an announced entry), under the server-state lock:
// works out its new watch from the choice, compares it with the current one under the
// watch read lock, and on a change stores it. A new target (watching, preset_id or
// preview_id changed) discards the pending text and the interaction, keeps the
// catalogue, and either strips the kept snapshot of its document, error, result and
// response (the phone is the target) or discards it (it is not).
WatchUpdate update_preset_watch(PresetMirror& mirror, std::string_view phone_id, const WatchChoice& choice);

// ---- The editor views' rules.

// The kept interaction belongs to the kept document: both present, equal revisions.
[[nodiscard]] bool interaction_is_current(const PresetMirror& mirror) noexcept;

// The snapshot as the snapshot view: every field, plus "interaction" (null unless
// current); none while nothing is mirrored.
[[nodiscard]] std::optional<nlohmann::json> mirror_snapshot_view(const PresetMirror& mirror);
// The current interaction, or none.
[[nodiscard]] std::optional<nlohmann::json> mirror_interaction_view(const PresetMirror& mirror);
// A copy of the catalogue while the phone is watched (takes the watch read lock); none
// otherwise.
[[nodiscard]] std::optional<nlohmann::json> mirror_editor_catalog_view(const PresetMirror& mirror);

}  // namespace mirevo
