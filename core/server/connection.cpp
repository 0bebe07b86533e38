#include "core/server/connection.hpp"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>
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

// Waits, under the handshake's deadline, until the peer's first bytes can be read, and
// marks its pending entry: of an address's handshakes, one that never spoke is evicted
// before one that did. False when the deadline or an eviction ended the wait.
asio::awaitable<bool> await_first_bytes(TlsStream& stream, HandshakeDeadline& deadline,
                                        PendingConnectionGuard& pending) {
    if (deadline.passed() || deadline.stopped()) co_return false;
    {
        const HandshakeDeadline::InFlight in_flight(deadline);
        auto [error] = co_await stream.next_layer().async_wait(asio::ip::tcp::socket::wait_read,
                                                               deadline.bind(no_throw));
        if (error) co_return false;
    }
    note_spoke(pending);
    co_return true;
}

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
    const bool secured = co_await await_first_bytes(stream, deadline, pending) && co_await accept_tls(stream, deadline);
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

// The handshake to its end: the phone admitted, or refused and its connection closed. The
// pending entry leaves the list before the socket closes, so an eviction never shuts down
// a descriptor number that another connection has been given since.
asio::awaitable<std::optional<Admitted>> complete_handshake(std::shared_ptr<Server> server, TlsStream& stream,
                                                            IpAddress peer, PendingConnectionGuard& pending,
                                                            OneShotReceiver<Evicted>& evict,
                                                            std::chrono::steady_clock::time_point deadline,
                                                            HandshakeSlots& slots) {
    auto outcome = co_await accept_and_authenticate(server, stream, peer, pending, evict, deadline, slots);
    // A phone admitted by its MAC still holds its entry; one that had lost it meanwhile
    // was evicted. A phone that paired left the list already and gets its first answer.
    const bool admitted = remove_pending_connection(pending);
    if (outcome && !admitted) outcome = std::unexpected(std::string("evicted"));
    if (outcome) co_return std::move(*outcome);

    count_wasted_connection(*server, peer);
    if (outcome.error() == "evicted" || outcome.error() == no_tls) {
        drop_connection(stream);
    } else {
        co_await refuse(*server, stream, outcome.error());
    }
    end_attempt(slots);
    co_return std::nullopt;
}

// Counted until the session task is done with the stream, closing frame and all; taken
// before the session may move to another thread, so that the quit never misses it.
class RunningSession {
public:
    explicit RunningSession(Server& server) : server_(&server) { ++server_->running_sessions; }
    RunningSession(RunningSession&& other) noexcept : server_(std::exchange(other.server_, nullptr)) {}
    RunningSession& operator=(RunningSession&&) = delete;
    RunningSession(const RunningSession&) = delete;
    RunningSession& operator=(const RunningSession&) = delete;
    ~RunningSession() {
        if (server_ != nullptr) --server_->running_sessions;
    }

private:
    Server* server_;
};

// The attached phone's session on the connection, then its end: the stream closes before
// the socket stops counting as live and before the session stops counting as running.
asio::awaitable<void> serve_session(std::shared_ptr<Server> server, std::unique_ptr<TlsStream> stream,
                                    IpAddress peer, Admitted admitted, HandshakeSlots slots,
                                    [[maybe_unused]] RunningSession running, [[maybe_unused]] LiveSocket live) {
    try {
        co_await run_session(server, *stream, peer, std::move(admitted.phone), admitted.paired_now, slots.hello,
                             slots.auto_idle, slots.attempt);
    } catch (const std::exception&) {
        // A broken invariant (a poisoned lock) or the runtime shutting the task down: this
        // session ends here, and only this one.
        drop_connection(*stream);
    }
    try {
        end_attempt(slots);
    } catch (const LockPoisoned&) {
    }
    stream.reset();
    live = LiveSocket();
}

// Moves the stream's socket to `executor`'s io_context: its descriptor is released from the
// current one (which drops its registration there) and assigned to a new socket, which
// takes the old one's place under the TLS layer. The TLS state and whatever it had read
// ahead stay with the stream. False, with the stream as it was, when the socket cannot be
// released.
bool move_socket(TlsStream& stream, const asio::any_io_executor& executor) {
    asio::ip::tcp::socket& current = stream.next_layer();
    std::error_code ec;
    const auto local = current.local_endpoint(ec);
    if (ec) return false;
    const int fd = current.release(ec);
    if (ec) return false;
    asio::ip::tcp::socket moved(executor);
    moved.assign(local.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return false;
    }
    current = std::move(moved);
    return true;
}

}  // namespace

LiveSocket::LiveSocket(std::shared_ptr<Server> server) noexcept : server_(std::move(server)) {
    if (server_) ++server_->live_sockets;
}

LiveSocket& LiveSocket::operator=(LiveSocket&& other) noexcept {
    if (this != &other) {
        release();
        server_ = std::move(other.server_);
    }
    return *this;
}

LiveSocket::~LiveSocket() { release(); }

void LiveSocket::release() noexcept {
    if (server_) --server_->live_sockets;
    server_.reset();
}

asio::awaitable<void> handle_connection(std::shared_ptr<Server> server, asio::ip::tcp::socket socket, IpAddress peer,
                                        std::uint64_t connection_number, OneShotReceiver<Evicted> evict,
                                        asio::any_io_executor session_executor, LiveSocket live) {
    const auto deadline = std::chrono::steady_clock::now() + server->config.timing.handshake;
    // The stream before the guard: the entry leaves the list before the socket closes.
    auto stream = std::make_unique<TlsStream>(std::move(socket), *server->tls_config);
    PendingConnectionGuard pending(server, connection_number);
    HandshakeSlots slots;
    std::optional<Admitted> admitted;
    try {
        admitted = co_await complete_handshake(server, *stream, peer, pending, evict, deadline, slots);
    } catch (const std::exception&) {
        // A broken invariant (a poisoned lock) or the runtime shutting the task down: this
        // connection ends here, and only this one. The guards below let go of what it held.
        try {
            (void)remove_pending_connection(pending);
        } catch (const LockPoisoned&) {
        }
        drop_connection(*stream);
    }
    if (!admitted) {
        try {
            end_attempt(slots);
        } catch (const LockPoisoned&) {
        }
        co_return;
    }

    RunningSession running(*server);
    const auto here = co_await asio::this_coro::executor;
    if (session_executor && session_executor != here && move_socket(*stream, session_executor)) {
        // The session is a task of its own there; an exception that escapes it is a broken
        // invariant for that thread's own handler.
        asio::co_spawn(session_executor,
                       serve_session(std::move(server), std::move(stream), peer, std::move(*admitted),
                                     std::move(slots), std::move(running), std::move(live)),
                       [](std::exception_ptr error) {
                           if (error) std::rethrow_exception(error);
                       });
        co_return;
    }
    co_await serve_session(std::move(server), std::move(stream), peer, std::move(*admitted), std::move(slots),
                           std::move(running), std::move(live));
}

}  // namespace mirevo
