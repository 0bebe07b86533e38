#include "core/server/connection.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/frame/frame_io.hpp"
#include "core/server/admission.hpp"
#include "core/server/handshake.hpp"
#include "core/server/hello.hpp"
#include "core/server/pairing_window.hpp"
#include "core/server/ready_wait.hpp"
#include "core/server/server.hpp"
#include "core/server/session_run.hpp"
#include "core/server/tls_stream.hpp"

namespace mirevo {
namespace {

constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

// True once the run task fired the eviction signal. A signal whose sender merely went away
// (the entry left the list without an eviction) is no eviction: the wait then goes on
// until it is cancelled, and answers false.
asio::awaitable<bool> wait_for_eviction(OneShotReceiver<Evicted>& evict) {
    constexpr auto forever = std::chrono::steady_clock::time_point::max();
    for (;;) {
        if (auto got = evict.poll()) {
            if (std::holds_alternative<Evicted>(*got)) co_return true;
            asio::steady_timer never(co_await asio::this_coro::executor, forever);
            auto [ec] = co_await never.async_wait(no_throw);
            (void)ec;
            co_return false;
        }
        // Cancelled: the other side of the race won.
        if (co_await wait_until_ready(evict, forever) == ReadyWaitEnd::Cancelled) co_return false;
    }
}

// TLS as a server, racing the handshake deadline.
asio::awaitable<bool> accept_tls(TlsStream& stream, std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [order, tls_error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            [&](auto token) { return stream.async_handshake(asio::ssl::stream_base::server, std::move(token)); },
            [&](auto token) { return timer.async_wait(std::move(token)); })
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    co_return order[0] == 0 && !tls_error;
}

// Not a reason that is ever sent: the TLS handshake failed or ran out of time, and the
// connection is dropped without a word.
constexpr std::string_view no_tls = "no_tls";

// The TLS handshake, then the phone's; the caller races the whole of it against the
// eviction signal with one wait.
asio::awaitable<std::expected<Admitted, std::string>> accept_and_authenticate(
    std::shared_ptr<Server> server, TlsStream& stream, IpAddress peer, PendingConnectionGuard& pending,
    std::chrono::steady_clock::time_point deadline, HandshakeSlots& slots) {
    const bool secured = co_await accept_tls(stream, deadline);
    if (!secured) co_return std::unexpected(std::string(no_tls));
    auto outcome = co_await authenticate_phone(std::move(server), stream, deadline, peer, pending, slots);
    co_return outcome;
}

void end_attempt(HandshakeSlots& slots) {
    if (!slots.attempt) return;
    end_pairing_attempt(*slots.attempt);
    slots.attempt.reset();
}

asio::awaitable<void> refuse(Server& server, TlsStream& stream, const std::string& reason) {
    (void)co_await write_frame(stream, static_cast<std::uint8_t>(HandshakeKind::Error),
                               std::string_view(handshake_refusal_payload(reason)));
    // Before the close, so that a phone slow to answer it does not hold the event back.
    if (reason != "protocol") broadcast(server, ServerEvent{ServerEvent::Refused{reason}});
    co_await close_tls(stream, server.config.timing.close);
    drop_connection(stream);
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server> server, TlsStream& stream, IpAddress peer,
                                       PendingConnectionGuard& pending, OneShotReceiver<Evicted>& evict,
                                       std::chrono::steady_clock::time_point deadline, HandshakeSlots& slots) {
    const auto executor = co_await asio::this_coro::executor;
    auto [order, handshake_error, outcome, evict_error, evicted] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, accept_and_authenticate(server, stream, peer, pending, deadline, slots),
                           asio::experimental::deferred),
            asio::co_spawn(executor, wait_for_eviction(evict), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)evict_error;
    if (order[0] == 1 && evicted) {
        outcome = std::unexpected(std::string("evicted"));
    } else if (!handshake_error && !outcome && outcome.error() == "cancelled") {
        // Only a race cancels the handshake; what cut it short told the phone nothing.
        outcome = std::unexpected(std::string("evicted"));
    } else if (handshake_error) {
        std::rethrow_exception(handshake_error);
    }
    // A phone admitted by its MAC still holds its entry; one that had lost it meanwhile
    // was evicted. A phone that paired left the list already and gets its first answer.
    if (outcome && !remove_pending_connection(pending)) outcome = std::unexpected(std::string("evicted"));

    if (!outcome) {
        if (outcome.error() == "evicted" || outcome.error() == no_tls) {
            drop_connection(stream);
        } else {
            co_await refuse(*server, stream, outcome.error());
        }
        end_attempt(slots);
        co_return;
    }

    // Counted until the session task is done with the stream, closing frame and all.
    struct RunningSession {
        Server& server;
        explicit RunningSession(Server& s) : server(s) { ++server.running_sessions; }
        ~RunningSession() { --server.running_sessions; }
        RunningSession(const RunningSession&) = delete;
        RunningSession& operator=(const RunningSession&) = delete;
    } running(*server);
    co_await run_session(server, stream, peer, std::move(outcome->phone), outcome->paired_now, slots.hello,
                         slots.auto_idle, slots.attempt);
}

}  // namespace

asio::awaitable<void> handle_connection(std::shared_ptr<Server> server, asio::ip::tcp::socket socket, IpAddress peer,
                                        std::uint64_t connection_number, OneShotReceiver<Evicted> evict) {
    const auto deadline = std::chrono::steady_clock::now() + server->config.timing.handshake;
    PendingConnectionGuard pending(server, connection_number);
    TlsStream stream(std::move(socket), *server->tls_config);
    HandshakeSlots slots;
    try {
        co_await serve_connection(server, stream, peer, pending, evict, deadline, slots);
    } catch (const std::exception&) {
        // A broken invariant (a poisoned lock) or the runtime shutting the task down: this
        // connection ends here, and only this one. The guards below let go of what it held.
        drop_connection(stream);
    }
    try {
        end_attempt(slots);
    } catch (const LockPoisoned&) {
    }
}

}  // namespace mirevo
