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
#include <asio/post.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/frame/frame_io.hpp"
#include "core/server/admission.hpp"
#include "core/server/handshake.hpp"
#include "core/server/hello.hpp"
#include "core/server/pairing_window.hpp"
#include "core/server/server.hpp"
#include "core/server/session_run.hpp"
#include "core/server/tls_stream.hpp"

namespace mirevo {
namespace {

constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

// Stops the handshake's deadline when the run task evicts the connection. The signal's
// wake comes from the run task's thread (or at once, when the sender is gone already) and
// is looked at on the connection's strand: a sender that merely went away (the entry left
// the list without an eviction) stops nothing. The wake holds the watch weakly, so a wake
// after the handshake finds nothing to stop.
class EvictionWatch {
public:
    static std::shared_ptr<EvictionWatch> start(const asio::any_io_executor& executor,
                                                OneShotReceiver<Evicted>& evict, HandshakeDeadline& deadline) {
        auto watch = std::make_shared<EvictionWatch>(evict, deadline);
        evict.on_ready([weak = std::weak_ptr<EvictionWatch>(watch), executor] {
            asio::post(executor, [weak] {
                if (auto alive = weak.lock()) alive->check();
            });
        });
        return watch;
    }
    EvictionWatch(OneShotReceiver<Evicted>& evict, HandshakeDeadline& deadline) : evict_(evict), deadline_(deadline) {}
    EvictionWatch(const EvictionWatch&) = delete;
    EvictionWatch& operator=(const EvictionWatch&) = delete;
    ~EvictionWatch() { evict_.cancel_wait(); }

private:
    void check() {
        auto got = evict_.poll();
        if (got && std::holds_alternative<Evicted>(*got)) deadline_.stop();
    }

    OneShotReceiver<Evicted>& evict_;
    HandshakeDeadline& deadline_;
};

// TLS as a server, under the handshake's deadline.
asio::awaitable<bool> accept_tls(TlsStream& stream, HandshakeDeadline& deadline) {
    if (deadline.passed() || deadline.stopped()) co_return false;
    const HandshakeDeadline::InFlight in_flight(deadline);
    auto [tls_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, deadline.bind(no_throw));
    co_return !tls_error;
}

// Not a reason that is ever sent: the TLS handshake failed or ran out of time, and the
// connection is dropped without a word.
constexpr std::string_view no_tls = "no_tls";

// The TLS handshake, then the phone's, under one deadline that the eviction signal stops.
// A stopped handshake is "evicted" whatever it was doing, and so is one that was cancelled:
// what cut it short told the phone nothing.
asio::awaitable<std::expected<Admitted, std::string>> accept_and_authenticate(
    std::shared_ptr<Server> server, TlsStream& stream, IpAddress peer, PendingConnectionGuard& pending,
    OneShotReceiver<Evicted>& evict, std::chrono::steady_clock::time_point deadline_at, HandshakeSlots& slots) {
    const auto executor = co_await asio::this_coro::executor;
    HandshakeDeadline deadline(executor, deadline_at);
    const auto watch = EvictionWatch::start(executor, evict, deadline);
    std::expected<Admitted, std::string> outcome = std::unexpected(std::string(no_tls));
    const bool secured = co_await accept_tls(stream, deadline);
    if (secured) outcome = co_await authenticate_phone(std::move(server), stream, deadline, peer, pending, slots);
    if (deadline.stopped() || (!outcome && outcome.error() == "cancelled")) {
        outcome = std::unexpected(std::string("evicted"));
    }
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
    auto outcome = co_await accept_and_authenticate(server, stream, peer, pending, evict, deadline, slots);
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
