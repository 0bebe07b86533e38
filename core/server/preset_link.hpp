#pragma once
// The server's operations on the phones' preset mirrors: which phone and preset the
// desktop watches, the editor's edits on their way to a phone, and the three editor
// views. Each finds the phone's session entry under the server-state lock (it must be
// announced and hold a mirror) and takes a mirror's watch lock only inside it.
//
// Threads: called from the event-loop thread (the commands and the main window's close
// handler); the session tasks read and fill the same mirrors under the same locks.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/preset/edit_checks.hpp"
#include "core/preset/operation.hpp"
#include "core/preset/preset_mirror.hpp"
#include "core/server/server.hpp"

namespace mirevo {

// Whether the settings window "main" exists, is visible and is not minimised, as the
// shell reports it at the moment of the call.
enum class MainWindow : std::uint8_t { hidden, visible };

// Preset ids longer than this make every phone stop being watched.
inline constexpr std::size_t watch_preset_id_max_bytes = 256;

// Gives every announced, mirrored session its new watch under one hold of the state lock;
// each store wakes that phone's session task, which tells the phone. A target change
// tells both the phone that stops being watched and the one that starts. Cannot fail: an
// unknown phone id leaves every phone unwatched. The choice is kept in the server state,
// and a session announced later is given it (a new session of the watched phone is
// watched at once).
void set_preset_watch(Server& server, const WatchChoice& choice);

// The body of "watch_presets": the choice while the main window is visible and the
// preset id is absent or at most 256 bytes; otherwise every phone stops being watched.
void apply_preset_watch(Server& server, MainWindow window, const WatchChoice& choice);

// Checks the edit against the phone's watch and mirrored snapshot and places it on the
// phone's edit queue, stamped with the watch generation; the refusal otherwise. Holds the
// state lock and the watch read lock across the checks and the (never waiting) send.
[[nodiscard]] std::expected<void, EditRefusal> try_submit_preset_edit(Server& server, std::string_view phone_id,
                                                                      const Operation& operation);
// True exactly when the edit was queued.
[[nodiscard]] bool submit_preset_edit(Server& server, std::string_view phone_id, const Operation& operation);

// The editor views, copies made under the state lock; none for an unknown phone, a
// session not yet announced or without a mirror, and as the mirror rules say
// (preset_mirror.hpp).
[[nodiscard]] std::optional<nlohmann::json> snapshot_view(const Server& server, std::string_view phone_id);
[[nodiscard]] std::optional<nlohmann::json> interaction_view(const Server& server, std::string_view phone_id);
[[nodiscard]] std::optional<nlohmann::json> editor_catalog_view(const Server& server, std::string_view phone_id);

}  // namespace mirevo
