#pragma once
// The end of a new phone's pairing: its record goes into the registry and onto disk, and
// only then does the phone receive its token (handshake kind 11).
//
// Threads: runs in the connection task. The server-state lock is taken only to change the
// list in memory; the write is the registry saver's (registry_saver.hpp), off this thread.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/server/hello.hpp"
#include "core/server/ip_address.hpp"
#include "core/server/server.hpp"
#include "core/server/tls_stream.hpp"
#include "core/store/phone.hpp"

namespace mirevo {

// Adds the proven new phone to the registry and hands it its token: the registry with the
// phone is written first and the token sent only then, so a phone is never told a pairing
// that the host does not keep. The task waits for the write without holding up the other
// connections of its thread (the write runs on the registry's saver, registry_saver.hpp).
// A failed write leaves the registry as it was before; when the token cannot be sent, the
// registry as it was before is put back and written. Refusal: "protocol".
[[nodiscard]] asio::awaitable<std::expected<Phone, std::string>> complete_pairing(std::shared_ptr<Server> server,
                                                                                  TlsStream& stream,
                                                                                  const PhoneHello& hello,
                                                                                  IpAddress peer);

// The registry halves of complete_pairing, each under the server-state lock.
struct StagedPairing {
    Phone phone;  // the new record, token included
    // The records it replaced (same id) with their places, for the roll-back.
    std::vector<std::pair<std::size_t, Phone>> replaced;
};
// Replaces every record of the hello's id with a new one (fresh token; paired_at and
// last_seen now) appended at the end, in memory, and notes the change for the registry's
// next write: a failed write puts the list back (changes that others made meanwhile
// stay), and `written` is told the outcome either way, on the writer's thread. The caller
// asks for the write (save_registry_soon) once the call has returned.
[[nodiscard]] StagedPairing stage_pairing(Server& server, const PhoneHello& hello,
                                          std::function<void(const std::expected<void, std::string>&)> written);
// The token went out: the address's back-off is forgotten and Changed broadcast.
void commit_pairing(Server& server, const IpAddress& peer);
// The token did not go out: the new record leaves the registry, the records it replaced
// come back at their places, and a write of the registry is asked for. Changes that other
// tasks made meanwhile stay. When that write fails, memory keeps what the file holds.
void roll_back_pairing(Server& server, const StagedPairing& staged);

}  // namespace mirevo
