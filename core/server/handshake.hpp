#pragma once
// The handshake of one phone connection, after TLS: the hello, then one of three ways in.
// A phone of the registry proves that it holds its token (kind 3); a new phone proves
// that it read the pairing QR code (kind 7), or pairs by a six-digit code that the user
// confirms on the desktop (kinds 8, 9, 10). A new phone is added to the registry and
// receives its token (kind 11, pairing_completion.hpp).
//
// Threads: runs in the connection task, on the connection's strand. The server-state
// lock is taken only for short sections, never across a read, a write or a wait; the
// window generation noted under one section is checked again under the next, so a window
// that changed in between is never claimed.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/frame/stream_deadline.hpp"
#include "core/server/admission.hpp"
#include "core/server/hello.hpp"
#include "core/server/ip_address.hpp"
#include "core/server/oneshot.hpp"
#include "core/server/pairing_window.hpp"
#include "core/server/server.hpp"
#include "core/server/tls_stream.hpp"
#include "core/store/phone.hpp"

namespace mirevo {

// Handshake frame kinds.
enum class HandshakeKind : std::uint8_t {
    Hello = 1,
    HostHello = 2,
    Mac = 3,
    Error = 6,
    QrProof = 7,
    Commit = 8,
    Challenge = 9,
    Reveal = 10,
    Token = 11,
};

// What the handshake leaves in the connection task, whatever its outcome.
struct HandshakeSlots {
    HelloDetails hello;
    // The hello's auto_idle, kept only for a phone admitted by its MAC.
    bool auto_idle = false;
    // The claim on the pairing window once a new phone has proven itself. Outlives the
    // handshake: the session ends it, or the connection task when the phone is refused.
    std::optional<PairingAttempt> attempt;
};

struct Admitted {
    Phone phone;             // the registry's record (for a new phone the one just added)
    bool paired_now = false;  // the phone paired in this handshake
};

// The one deadline of a connection's handshake (real time: the accept plus
// LinkTiming::handshake), which an eviction stops as well.
using HandshakeDeadline = StreamDeadline<>;

// The handshake. `deadline` bounds every frame it reads and writes until the phone's
// proof, except during the wait for the user's answer; a read or write that it cancels
// ends the handshake ("timeout" when it passed, "cancelled" when it was stopped).
// `pending` is the connection's entry in the pending list; a phone that pairs leaves the
// list here. The refusal is a reason token (see handle_connection).
[[nodiscard]] asio::awaitable<std::expected<Admitted, std::string>> authenticate_phone(
    std::shared_ptr<Server> server, TlsStream& stream, HandshakeDeadline& deadline, IpAddress peer,
    PendingConnectionGuard& pending, HandshakeSlots& slots);

// Records the phone id on the connection's pending entry, only when the registry holds
// that phone and no other pending entry carries its id already: a named entry is never
// evicted. Takes the server-state lock.
void note_pending_phone(Server& server, std::uint64_t connection_number, std::string_view phone_id);

// How the wait for the user's answer to a code confirmation ended.
enum class SasDecision : std::uint8_t {
    Allowed,
    Declined,
    Closed,    // the answer channel closed without an answer
    TimedOut,  // no answer within LinkTiming::sas_answer
};
// Waits for the answer on the confirmation's one-shot channel, at most `limit`.
[[nodiscard]] asio::awaitable<SasDecision> wait_sas_decision(OneShotReceiver<bool>& answer,
                                                             std::chrono::milliseconds limit);

}  // namespace mirevo
