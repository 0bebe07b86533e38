#pragma once
// The server's side of the sessions table: the close path that every closer goes through,
// and the lookups that a session task and its neighbours use.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/server/registry.hpp"
#include "core/server/server.hpp"

namespace mirevo {

// Deregisters the phone's session and tells everyone, with `state` held by the caller:
// removes the entry (nothing more when there is none), clears its input gate, tells the
// input pump (SessionEnded), stores `code` in the session's close-request slot while the
// task still holds it, clears blocked_app when this was the last session, drops the
// phone's bt_carries and bt_linked entries, and for an announced session stamps
// last_seen in memory (not for "revoked"; a failed write puts it back) and broadcasts
// SessionEnded {id, reason}. Never touches the connection: the session task writes the
// closing frame itself. The caller asks for the stamp's write (save_registry_soon) once
// it has released `state`.
void close_phone_session(Server& server, ServerState& state, std::string_view phone_id, CloseCode code,
                         std::string_view reason);

// Takes `state` and closes the session with this number, if it is still registered, with
// CloseCode::Other and `reason`. A session ends itself through this, so that one that has
// already been replaced cannot remove its successor. The last_seen stamp is saved after
// `state` is released, through the registry's saver.
void close_session_by_number(Server& server, std::uint64_t session_number, std::string_view reason);

// The entry whose number is `session_number`, or null; `state` held by the caller.
[[nodiscard]] Session* find_session_entry(SessionMap& sessions, std::uint64_t session_number);
[[nodiscard]] const Session* find_session_entry(const SessionMap& sessions, std::uint64_t session_number);

// A new gate: this number, nothing queued, active.
[[nodiscard]] std::shared_ptr<SessionInput> new_session_input(std::uint64_t session_number);

}  // namespace mirevo
