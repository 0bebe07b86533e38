/*
 * Carries one connection from its first frame to an admitted phone or a refusal reason.
 * authenticate_phone reads the hello, answers with a fresh nonce and lets the kind of the second
 * frame choose the proof: a MAC checked against the registry, a QR proof, or a commitment that
 * starts the code exchange. Both pairing paths note the window's generation, leave the pending
 * list, claim the window and finish in pair_new_phone. The server state is locked in short blocks
 * that close before the next co_await, so whatever was checked in one block is checked again in a
 * later one. HandshakeSlots carries results to the caller even when the phone is refused.
 */
#include "core/server/handshake.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/crypto/digest.hpp"
#include "core/crypto/transcripts.hpp"
#include "core/frame/frame_io.hpp"
#include "core/frame/message.hpp"
#include "core/server/pairing_completion.hpp"
#include "core/server/ready_wait.hpp"
#include "core/server/registry.hpp"

namespace mirevo {
namespace {

using Refusal = std::unexpected<std::string>;

// Limits of the proof texts, in characters after cleaning.
constexpr std::size_t proof_chars = 64;
// Commitments, reveals and tokens are this many lower-case hex digits.
constexpr std::size_t digest_hex_digits = 64;

std::uint8_t kind_byte(HandshakeKind kind) { return static_cast<std::uint8_t>(kind); }

// The span only borrows the text, so the string must stay alive until the write has finished;
// callers keep the payload in a local across their co_await.
std::span<const std::uint8_t> bytes_of_text(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A write that the handshake's deadline cancels like its reads; none starts once it was
// stopped. A write may fail because the deadline passed while it waited for the phone to
// take its bytes: write_failure tells that apart.
asio::awaitable<bool> write_message(TlsStream& stream, HandshakeDeadline& deadline, HandshakeKind kind,
                                    const std::string& payload) {
    auto written = co_await write_frame_with_timeout(stream, deadline, kind_byte(kind), bytes_of_text(payload));
    // The error text is dropped here. Callers work out the reason from the deadline instead:
    // stopped() first, then write_failure.
    co_return written.has_value();
}

std::string write_failure(const HandshakeDeadline& deadline) { return deadline.passed() ? "timeout" : "protocol"; }

// Takes the state lock itself, so it is for callers that do not hold it; code already inside a
// locked block calls record_pairing_failure directly.
void record_failure(Server& server, const IpAddress& peer, SteadyTime now) {
    auto state = server.state.lock();
    record_pairing_failure(*state, peer, now);
}

// Every end of an admitted code attempt, whichever way the handshake leaves, tells the
// window exactly once. Takes the server-state lock: never let it go while holding it.
class CodeAttemptEnd {
public:
    CodeAttemptEnd(Server& server, std::uint64_t generation) : server_(server), generation_(generation) {}
    // A copy would report the end of the same attempt a second time.
    CodeAttemptEnd(const CodeAttemptEnd&) = delete;
    CodeAttemptEnd& operator=(const CodeAttemptEnd&) = delete;
    ~CodeAttemptEnd() {
        // Destructors are noexcept by default, so a LockPoisoned that left this one would end the
        // process through std::terminate.
        try {
            finish_pairing_attempt(server_, generation_);
        } catch (const LockPoisoned&) {
            // The state is broken already; every later use of it panics on its own.
        }
    }

private:
    Server& server_;
    std::uint64_t generation_;
};

// How the wait for the user ended, the phone's own frame included.
enum class SasOutcome : std::uint8_t { Allowed, Declined, TimedOut, PhoneSpoke };

// Runs the wait for the answer and a frame read side by side. The first to finish cancels the
// other, and the group completes only when both have ended, so the references to the stream, the
// answer and the local read state stay valid throughout. The read has no deadline of its own;
// `limit` bounds the whole wait.
asio::awaitable<SasOutcome> wait_for_user_or_phone(TlsStream& stream, OneShotReceiver<bool>& answer,
                                                   std::chrono::milliseconds limit) {
    const auto executor = co_await asio::this_coro::executor;
    FrameReadState unread;  // the session would start afresh; nothing of it is kept
    auto [order, decision_error, decision, read_error, frame] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, wait_sas_decision(answer, limit), asio::experimental::deferred),
            asio::co_spawn(executor, read_frame(stream, unread), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)read_error;
    (void)frame;
    // A frame, or a failed read, while the user was asked counts as a refusal.
    if (order[0] == 1) co_return SasOutcome::PhoneSpoke;
    // An exception inside the spawned wait arrives here as a value. Without the rethrow it would
    // be lost and a default decision used in its place.
    if (decision_error) std::rethrow_exception(decision_error);
    switch (decision) {
        case SasDecision::Allowed: co_return SasOutcome::Allowed;
        case SasDecision::TimedOut: co_return SasOutcome::TimedOut;
        case SasDecision::Declined:
        case SasDecision::Closed: break;
    }
    // A channel that closed without an answer counts as a no, so only an explicit yes leads to
    // Allowed.
    co_return SasOutcome::Declined;
}

// Claims the window for a proven new phone, if it is still the one of `generation`.
bool claim_window(const std::shared_ptr<Server>& server, HandshakeSlots& slots, std::uint64_t generation,
                  PairingMethod method) {
    // Check and claim share one lock section, so the window cannot change between them. The time
    // is read afresh because the caller's earlier check may lie a whole user answer back.
    auto state = server->state.lock();
    if (!window_unchanged(*state, generation, server->clock->steady_now())) return false;
    // The slot is empty here, so nothing is ended under the lock.
    slots.attempt.emplace(begin_pairing(server, *state, method));
    return true;
}

asio::awaitable<std::expected<Admitted, std::string>> pair_new_phone(std::shared_ptr<Server> server,
                                                                     TlsStream& stream, const PhoneHello& hello,
                                                                     const IpAddress& peer, HandshakeSlots& slots) {
    auto paired = co_await complete_pairing(server, stream, hello, peer);
    // On a refusal the attempt stays in the slots without the paired mark, and whoever owns the
    // slots ends it.
    if (!paired) co_return Refusal(paired.error());
    // Saved and told: the pairing stands whatever becomes of the session after it.
    if (slots.attempt) slots.attempt->mark_paired();
    co_return Admitted{std::move(*paired), true};
}

std::expected<Admitted, std::string> prove_returning_phone(Server& server, std::span<const std::uint8_t> payload,
                                                           const PhoneHello& hello, std::string_view nonce,
                                                           const IpAddress& peer, SteadyTime now,
                                                           HandshakeSlots& slots) {
    // A payload that does not parse is refused without counting as a failure; only a MAC that does
    // not match is recorded.
    auto message = parse_message(payload);
    if (!message) return Refusal(message.error());
    const std::string mac = read_text_field(*message, "mac", proof_chars);

    auto state = server.state.lock();
    // Points into the registry, or is null for an unknown id. It may be used only while the lock
    // is held, which is why the record is copied into the result before the function returns.
    const Phone* stored = find_phone(state->store.phones, hello.id);
    if (!check_auth_mac(stored, mac, nonce, server.fingerprint_hex, hello.id)) {
        // An unknown phone and a wrong MAC look the same from outside.
        record_pairing_failure(*state, peer, now);
        return Refusal("not_paired");
    }
    clear_backoff(*state, peer);
    // Set only once the MAC has matched; the pairing paths leave it false even when the hello
    // asked for it.
    slots.auto_idle = hello.auto_idle;
    return Admitted{*stored, false};
}

// The payload and hello are borrowed from authenticate_phone, which stays suspended in its
// co_await until this coroutine ends, so both remain valid across the waits below.
asio::awaitable<std::expected<Admitted, std::string>> pair_by_qr(std::shared_ptr<Server> server, TlsStream& stream,
                                                                 std::span<const std::uint8_t> payload,
                                                                 const PhoneHello& hello, std::string nonce,
                                                                 IpAddress peer, SteadyTime now,
                                                                 PendingConnectionGuard& pending,
                                                                 HandshakeSlots& slots) {
    auto message = parse_message(payload);
    if (!message) co_return Refusal(message.error());
    const std::string proof = read_text_field(*message, "proof", proof_chars);

    std::uint64_t generation = 0;
    {
        auto state = server->state.lock();
        // `now` is the moment just after the proof frame was read, so the window is judged by when
        // the proof came in; claim_window later judges it by a new reading of the clock.
        if (!state->window.is_open_at(now)) co_return Refusal("pairing_closed");
        // Computed under the lock so that the secret and the generation noted below belong to the
        // same window.
        const std::string expected = qr_proof(state->window.secret, nonce, server->fingerprint_hex, hello.id);
        if (!constant_time_eq(expected, proof)) {
            record_pairing_failure(*state, peer, now);
            co_return Refusal("bad_proof");
        }
        // Remembers which window the proof matched. If that window is replaced after the lock is
        // released, the generations differ and claim_window refuses.
        generation = state->window.generation;
    }
    // Comes before the claim, so a connection that has already lost its pending entry ends here
    // and never takes the window.
    if (!remove_pending_connection(pending)) co_return Refusal("evicted");
    if (!claim_window(server, slots, generation, PairingMethod::Qr)) co_return Refusal("pairing_closed");
    co_return co_await pair_new_phone(server, stream, hello, peer, slots);
}

// The phone first sends a commitment, the SHA-256 of its reveal, then gets the host's random value
// and only then reveals its own. Neither side can therefore pick its value after seeing the
// other's, and the code shown to the user depends on both. The window is claimed only after the
// user has allowed the code.
asio::awaitable<std::expected<Admitted, std::string>> pair_by_code(std::shared_ptr<Server> server, TlsStream& stream,
                                                                   std::span<const std::uint8_t> payload,
                                                                   const PhoneHello& hello,
                                                                   HandshakeDeadline& deadline, IpAddress peer,
                                                                   SteadyTime now,
                                                                   PendingConnectionGuard& pending,
                                                                   HandshakeSlots& slots) {
    auto message = parse_message(payload);
    if (!message) co_return Refusal(message.error());
    const std::string commitment = read_text_field(*message, "c", proof_chars);
    // The commitment is compared as text with a hex digest later, so its exact form is settled
    // here, before any shared state is touched.
    if (!is_lower_hex(commitment, digest_hex_digits)) co_return Refusal("protocol");

    std::uint64_t request = 0;
    std::uint64_t generation = 0;
    {
        auto state = server->state.lock();
        if (!state->window.is_open_at(now)) co_return Refusal("pairing_closed");
        // Admission is tested last, so a phone that meets a closed window or another open
        // confirmation is turned away without an attempt being admitted.
        if (state->pending_sas) co_return Refusal("busy");
        if (auto admitted = admit_pairing_attempt(*state, peer); !admitted) co_return Refusal(admitted.error());
        // Shared with session numbers, so request ids never meet them.
        request = ++state->sas_requests;
        generation = state->window.generation;
    }
    // Must stand after the block above, because its destructor takes the state lock, and before
    // the first wait, so that each later return or exception ends the attempt.
    const CodeAttemptEnd attempt_end(*server, generation);

    // Drawn for this attempt and sent only now that the commitment is in hand; sending it earlier
    // would let the phone fit its value to it.
    const std::string host_value = random_hex_token();
    // Built outside the co_await: g++ 12 miscompiles an initializer list inside one.
    const std::string challenge = nlohmann::json{{"n", host_value}}.dump();
    const bool challenged = co_await write_message(stream, deadline, HandshakeKind::Challenge, challenge);
    // Stopped: an eviction, and nothing is recorded.
    if (!challenged) co_return Refusal(deadline.stopped() ? "evicted" : write_failure(deadline));

    auto reveal_frame = co_await read_frame_with_timeout(stream, deadline);
    // An eviction cut the wait short: the phone did nothing wrong, so nothing is recorded.
    if (!reveal_frame && reveal_frame.error() == "cancelled") co_return Refusal("evicted");
    // A timeout, a failed read and a frame of another kind all count against the address. For a
    // wrong kind the reason is "protocol", otherwise it is the read's own error.
    if (!reveal_frame || reveal_frame->kind != kind_byte(HandshakeKind::Reveal)) {
        record_failure(*server, peer, server->clock->steady_now());
        co_return Refusal(reveal_frame ? std::string("protocol") : reveal_frame.error());
    }
    auto reveal_message = parse_message(reveal_frame->payload);
    if (!reveal_message) co_return Refusal(reveal_message.error());
    const std::string reveal = read_text_field(*reveal_message, "r", proof_chars);
    // The hash is taken over the 64 hex characters as text, not over the 32 bytes they stand for;
    // the phone has to hash the same form.
    if (!is_lower_hex(reveal, digest_hex_digits) || !constant_time_eq(sha256_hex(reveal), commitment)) {
        record_failure(*server, peer, server->clock->steady_now());
        co_return Refusal("bad_proof");
    }

    // The code goes out with the SasRequested event and is not written to the phone's stream here;
    // the inputs also tie it to this host's fingerprint and this phone's id.
    const std::string code = format_sas(sas_code(server->fingerprint_hex, hello.id, reveal, host_value));
    // The sender is stored in the server state for whoever answers the request, while the receiver
    // stays in this coroutine.
    auto [answer_sender, answer] = make_oneshot<bool>();

    // The handshake deadline is not used past this point; the user's answer has its own limit.
    if (!remove_pending_connection(pending)) co_return Refusal("evicted");
    {
        auto state = server->state.lock();
        // The lock was free during the exchange, so two phones can both have passed the earlier
        // busy check. The first to arrive here stores its request, and the second finds
        // pending_sas set and is refused.
        if (state->pending_sas || !window_unchanged(*state, generation, server->clock->steady_now())) {
            co_return Refusal("busy");
        }
        state->pending_sas = PendingSas{request, std::move(answer_sender)};
    }
    // Sent after the lock is released. The request number lets a listener match the later SasEnded
    // to this confirmation.
    broadcast(*server, ServerEvent{ServerEvent::SasRequested{request, hello.name, hello.model, code}});

    const SasOutcome outcome = co_await wait_for_user_or_phone(stream, answer, server->config.timing.sas_answer);

    {
        // Still ours: nobody answered or cancelled it. Its channel closes with it.
        OneShotSender<bool> unanswered;
        {
            auto state = server->state.lock();
            // The slot may already hold another phone's confirmation: if request 5 was answered
            // and request 6 stored since, clearing without this test would drop number 6.
            if (state->pending_sas && state->pending_sas->request == request) {
                // Moved out so that the sender is destroyed, and its channel closed, only after
                // the inner block has released the state lock.
                unanswered = std::move(state->pending_sas->answer);
                state->pending_sas.reset();
            }
        }
    }
    // In every case, even when a cancellation already broadcast one for this request.
    broadcast(*server, ServerEvent{ServerEvent::SasEnded{request}});

    switch (outcome) {
        case SasOutcome::TimedOut: co_return Refusal("timeout");
        case SasOutcome::Declined:
        // A refusal by the user or by the phone's own frame is not recorded as a pairing failure.
        case SasOutcome::PhoneSpoke: co_return Refusal("denied");
        case SasOutcome::Allowed: break;
    }
    // The window may have closed or been replaced while the user was deciding, so even an allowed
    // code is refused when the generation no longer matches.
    if (!claim_window(server, slots, generation, PairingMethod::Code)) co_return Refusal("pairing_closed");
    co_return co_await pair_new_phone(server, stream, hello, peer, slots);
}

}  // namespace

asio::awaitable<SasDecision> wait_sas_decision(OneShotReceiver<bool>& answer, std::chrono::milliseconds limit) {
    // Fixed once before the loop, so repeated wake-ups do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // An answer that came together with the limit still counts.
        if (auto got = answer.poll()) {
            // The polled result holds either a bool, which is the answer, or another alternative,
            // which means that the channel closed without one.
            if (const bool* allow = std::get_if<bool>(&*got)) {
                co_return *allow ? SasDecision::Allowed : SasDecision::Declined;
            }
            co_return SasDecision::Closed;
        }
        const ReadyWaitEnd end = co_await wait_until_ready(answer, deadline);
        // Being woken only says that there may be something to read, so the loop polls again.
        if (end == ReadyWaitEnd::Woken) continue;
        // An answer can arrive between the poll above and the end of the wait; without this second
        // look it would be reported as timed out or closed.
        if (auto got = answer.poll()) {
            if (const bool* allow = std::get_if<bool>(&*got)) {
                co_return *allow ? SasDecision::Allowed : SasDecision::Declined;
            }
            co_return SasDecision::Closed;
        }
        // Cancelled only when the phone spoke first; the caller then looks at nothing here.
        co_return end == ReadyWaitEnd::Deadline ? SasDecision::TimedOut : SasDecision::Closed;
    }
}

void note_pending_phone(Server& server, std::uint64_t connection_number, std::string_view phone_id) {
    auto state = server.state.lock();
    if (find_phone(state->store.phones, phone_id) == nullptr) return;
    auto& pending = state->pending;
    const auto named = [&](const PendingConnection& entry) { return entry.phone_id && *entry.phone_id == phone_id; };
    // Also true when this connection's own entry already carries the id, in which case nothing is
    // left to do.
    if (std::any_of(pending.begin(), pending.end(), named)) return;
    const auto own = std::find_if(pending.begin(), pending.end(),
                                  [&](const PendingConnection& entry) { return entry.number == connection_number; });
    // The entry may have left the list since the connection was accepted; then nothing is
    // recorded.
    if (own != pending.end()) own->phone_id = std::string(phone_id);
}

asio::awaitable<std::expected<Admitted, std::string>> authenticate_phone(
    std::shared_ptr<Server> server, TlsStream& stream, HandshakeDeadline& deadline, IpAddress peer,
    PendingConnectionGuard& pending, HandshakeSlots& slots) {
    auto first = co_await read_frame_with_timeout(stream, deadline, hello_payload_limit);
    if (!first) co_return Refusal(first.error());
    if (first->kind != kind_byte(HandshakeKind::Hello)) co_return Refusal("protocol");
    auto hello = read_hello(first->payload);
    if (!hello) co_return Refusal(hello.error());

    // Done before the next write and read, since the connection can be evicted while it waits in
    // them.
    note_pending_phone(*server, pending.number(), hello->id);
    slots.hello = hello->details;

    const std::string nonce = random_hex_token();
    const std::string host_hello = host_hello_payload(nonce, server->host_id, hello->auto_idle);
    const bool greeted = co_await write_message(stream, deadline, HandshakeKind::HostHello, host_hello);
    if (!greeted) co_return Refusal(deadline.stopped() ? "cancelled" : write_failure(deadline));

    auto second = co_await read_frame_with_timeout(stream, deadline);
    if (!second) co_return Refusal(second.error());
    // One reading of the clock, taken once the proof frame is in, serves the back-off test, the
    // window test and the failure records for a wrong MAC or QR proof.
    const SteadyTime now = server->clock->steady_now();
    {
        auto state = server->state.lock();
        // Tested before any proof is looked at, so during a back-off even a correct MAC is
        // answered with "rate_limited".
        if (in_backoff(*state, peer, now)) co_return Refusal("rate_limited");
    }

    // The enum has a fixed underlying type, so casting any byte is well defined. A kind that is no
    // proof, such as 2 or 5, reaches the default and ends as "protocol".
    switch (static_cast<HandshakeKind>(second->kind)) {
        case HandshakeKind::Mac:
            co_return prove_returning_phone(*server, second->payload, *hello, nonce, peer, now, slots);
        case HandshakeKind::QrProof:
            co_return co_await pair_by_qr(server, stream, second->payload, *hello, nonce, peer, now, pending, slots);
        case HandshakeKind::Commit:
            co_return co_await pair_by_code(server, stream, second->payload, *hello, deadline, peer, now, pending,
                                            slots);
        default: break;
    }
    co_return Refusal("protocol");
}

}  // namespace mirevo
