#include "core/server/run_task.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/server/admission.hpp"
#include "core/server/connection.hpp"
#include "core/server/discovery.hpp"
#include "core/server/motion_datagram.hpp"
#include "core/server/pairing_window.hpp"
#include "core/server/server.hpp"
#include "platform/os_error.hpp"

namespace mirevo {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

// Room for the longest datagram this server reads; anything longer arrives cut to this
// and then matches neither a probe nor a motion datagram, so it is lost as it should be.
constexpr std::size_t receive_buffer_size = 512;

std::string os_error(std::string_view what, const std::error_code& ec) {
    return std::string(what) + ": " + platform::os_error_text(ec);
}

// Cancellation of the task ends it; every other error is the loop's to handle.
void rethrow_if_cancelled(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
}

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto [ec] = co_await timer.async_wait(no_throw);
    rethrow_if_cancelled(ec);
}

// `listening` and ListenerChanged for as long as the task serves; the end comes with the
// coroutine's unwinding, whether cancelled or destroyed with its io_context.
class Serving {
public:
    explicit Serving(std::shared_ptr<Server> server) : server_(std::move(server)) {
        server_->listening.store(true);
        broadcast(*server_, ServerEvent{ServerEvent::ListenerChanged{}});
    }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
    ~Serving() {
        server_->listening.store(false);
        broadcast(*server_, ServerEvent{ServerEvent::ListenerChanged{}});
    }

private:
    std::shared_ptr<Server> server_;
};

// A connection's own strand. Over the io_context's own executor (the usual case) the strand
// fits inside an any_io_executor; a strand over an any_io_executor does not, and went to the
// heap again at every copy that changes a property, such as each operation's work guard.
asio::any_io_executor connection_strand(const asio::any_io_executor& io) {
    if (const auto* plain = io.target<asio::io_context::executor_type>()) return asio::make_strand(*plain);
    return asio::make_strand(io);
}

// The sockets stay out of the programs that this process starts: the web engine's processes
// start whenever a window first shows, and a copy there would keep the port listening, or a
// phone's connection open, after this process has closed it.
template <class Socket>
void keep_from_children(Socket& socket) {
    const int fd = socket.native_handle();
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// One connection taken from the listener (which is non-blocking), its socket bound to the
// executor that `executor_for` gives once the connection is there. accept4 gives the
// peer's address and sets close-on-exec in the same call, so that nothing is asked of the
// new socket afterwards; TCP_NODELAY comes with it from the listener, as Linux copies it to
// every socket accepted there (not O_NONBLOCK: Asio sets that itself at the socket's first
// wait).
template <class ExecutorFor>
asio::awaitable<std::expected<std::pair<tcp::socket, tcp::endpoint>, std::error_code>> accept_one(
    tcp::acceptor& acceptor, ExecutorFor& executor_for) {
    for (;;) {
        tcp::endpoint remote;
        auto length = static_cast<socklen_t>(remote.capacity());
        const int fd = ::accept4(acceptor.native_handle(), remote.data(), &length, SOCK_CLOEXEC);
        if (fd >= 0) {
            std::error_code ec;
            tcp::socket socket(executor_for());
            if (length <= remote.capacity()) remote.resize(length);
            const auto family = remote.data()->sa_family;
            if (length > remote.capacity() || (family != AF_INET && family != AF_INET6)) {
                ec = std::make_error_code(std::errc::address_family_not_supported);
            } else {
                socket.assign(remote.protocol(), fd, ec);
            }
            if (ec) {
                if (!socket.is_open()) ::close(fd);
                co_return std::unexpected(ec);
            }
            co_return std::pair{std::move(socket), remote};
        }
        const int error = errno;
        // A connection that went away while it was queued, or a signal: take the next.
        if (error == ECONNABORTED || error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) {
            co_return std::unexpected(std::error_code(error, std::system_category()));
        }
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, no_throw);
        rethrow_if_cancelled(ec);
        if (ec) co_return std::unexpected(ec);
    }
}

// A test's connection task, with its socket counted as live until the task ends.
asio::awaitable<void> counted_task(asio::awaitable<void> task, [[maybe_unused]] LiveSocket live) {
    co_await std::move(task);
}

// A connection task that counts itself out of `unstarted` as soon as it first runs.
asio::awaitable<void> started_task(asio::awaitable<void> task, std::shared_ptr<std::atomic<int>> unstarted) {
    unstarted->fetch_sub(1);
    co_await std::move(task);
}

std::size_t soft_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    return static_cast<std::size_t>(limit.rlim_cur);
}

// While the live sockets reach the limit: they close as their tasks end, which takes at
// most a handshake's deadline, so a short poll is all the wait needs.
constexpr std::chrono::milliseconds live_socket_poll{5};

// Accepts never outrun the handshakes: once this many connection tasks wait for their first
// turn (on spare time while every CPU is busy, or behind a storm queued before), the next
// accept waits, polled, until they have begun. A storm's connections then wait in the
// kernel's backlog rather than in the pending list, where a phone whose TLS is queued behind
// theirs would become the oldest entry and be evicted. As many as the program's
// spare-time handshake threads.
constexpr int unstarted_handshake_limit = 2;
constexpr std::chrono::milliseconds unstarted_handshake_poll{1};

asio::awaitable<void> accept_connections(std::shared_ptr<Server> server, tcp::acceptor& acceptor,
                                         asio::any_io_executor io, const RunTaskOptions& options) {
    const std::size_t live_limit =
        options.live_socket_limit != 0 ? options.live_socket_limit : live_socket_limit_for(soft_descriptor_limit());
    const auto unstarted = std::make_shared<std::atomic<int>>(0);
    // This second's handshakes given to the task's own io_context.
    auto second_began = server->clock->steady_now();
    int usual_this_second = 0;
    for (;;) {
        while (server->live_sockets.load() >= live_limit) co_await pause(live_socket_poll);
        while (unstarted->load() >= unstarted_handshake_limit) co_await pause(unstarted_handshake_poll);
        // The connection's own strand, made once it has come: its socket is bound to it and
        // its handshake runs on it.
        asio::any_io_executor strand;
        const auto strand_for_now = [&] {
            if (const auto now = server->clock->steady_now(); now - second_began >= std::chrono::seconds(1)) {
                second_began = now;
                usual_this_second = 0;
            }
            const bool spare =
                options.spare_handshake_executor && usual_this_second >= options.usual_handshakes_per_second;
            if (!spare) ++usual_this_second;
            strand = connection_strand(spare ? options.spare_handshake_executor() : io);
            return strand;
        };
        auto accepted = co_await accept_one(acceptor, strand_for_now);
        if (!accepted) {
            // A connection that cannot be taken or looked at counts as a failed accept.
            co_await pause(options.accept_retry_delay);
            continue;
        }
        auto& [socket, remote] = *accepted;
        LiveSocket live(server);

        const IpAddress peer = to_ip_address(remote.address());
        // Only handle_connection keeps the rule that lets an eviction shut the socket down
        // (the entry leaves the list before the socket closes); a test's task does not.
        Admission admission = admit_connection(*server, peer, options.connection_task ? -1 : socket.native_handle());
        auto task = options.connection_task
                        ? counted_task(options.connection_task(server, std::move(socket), peer, admission.number,
                                                               std::move(admission.evict)),
                                       std::move(live))
                        : handle_connection(server, std::move(socket), peer, admission.number,
                                            std::move(admission.evict),
                                            options.session_executor ? options.session_executor()
                                                                     : asio::any_io_executor(),
                                            std::move(live));
        // No handle is kept: the task ends with its connection.
        unstarted->fetch_add(1);
        asio::co_spawn(strand, started_task(std::move(task), unstarted),
                       [panic = options.task_panic](std::exception_ptr error) {
                           if (error && panic) panic(error);
                       });
    }
}

}  // namespace

std::size_t live_socket_limit_for(std::uint64_t soft_descriptor_limit) noexcept {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(soft_descriptor_limit / 4, 16, 512));
}

IpAddress to_ip_address(const asio::ip::address& address) noexcept {
    if (address.is_v4()) return IpAddress::v4(address.to_v4().to_bytes());
    return IpAddress::v6(address.to_v6().to_bytes()).canonical();
}

namespace {

// After this many reads in a row that found datagrams, the loop lets the strand's other
// work run.
constexpr int reads_before_yield = 8;

// One recvmmsg batch: the datagrams, their senders and the headers pointing at them.
struct ReceiveBatch {
    std::array<std::array<std::uint8_t, receive_buffer_size>, motion_batch_max> buffers{};
    std::array<sockaddr_storage, motion_batch_max> senders{};
    std::array<iovec, motion_batch_max> parts{};
    std::array<mmsghdr, motion_batch_max> headers{};

    void prepare() noexcept {
        for (std::size_t i = 0; i < motion_batch_max; ++i) {
            parts[i] = {buffers[i].data(), buffers[i].size()};
            headers[i] = {};
            headers[i].msg_hdr.msg_name = &senders[i];
            headers[i].msg_hdr.msg_namelen = sizeof senders[i];
            headers[i].msg_hdr.msg_iov = &parts[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
    }
};

// The sender of a received datagram as the server compares addresses (canonical); none
// for a family the server does not speak.
std::optional<IpAddress> sender_address(const sockaddr_storage& from, socklen_t length) noexcept {
    if (from.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
        std::array<std::uint8_t, 4> octets{};
        std::memcpy(octets.data(), &v4.sin_addr, octets.size());
        return IpAddress::v4(octets);
    }
    if (from.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
        std::array<std::uint8_t, 16> octets{};
        std::memcpy(octets.data(), &v6.sin6_addr, octets.size());
        return IpAddress::v6(octets).canonical();
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<void> receive_datagrams(std::shared_ptr<Server> server, udp::socket& socket,
                                        std::chrono::milliseconds retry_delay) {
    const auto executor = co_await asio::this_coro::executor;
    const auto batch = std::make_unique<ReceiveBatch>();
    std::array<ReceivedMotionDatagram, motion_batch_max> motion;
    std::array<MotionVerdict, motion_batch_max> verdicts{};
    int reads_in_a_row = 0;
    for (;;) {
        batch->prepare();
        const int got = ::recvmmsg(socket.native_handle(), batch->headers.data(),
                                   static_cast<unsigned int>(motion_batch_max), MSG_DONTWAIT, nullptr);
        if (got < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                // Everything queued is read: wait until the socket is readable again.
                reads_in_a_row = 0;
                auto [ec] = co_await socket.async_wait(udp::socket::wait_read, no_throw);
                rethrow_if_cancelled(ec);
                if (ec) co_await pause(retry_delay);
                continue;
            }
            // An earlier reply's ICMP refusal or reset, or a signal: nothing to wait for.
            if (error == ECONNREFUSED || error == ECONNRESET || error == EINTR) continue;
            co_await pause(retry_delay);
            continue;
        }

        // In the order they came: the motion datagrams before a probe are handled (as one
        // batch) before the probe is answered.
        std::size_t motion_count = 0;
        const auto hand_on_motion = [&] {
            // Every drop is silent: the verdicts are not looked at.
            if (motion_count > 0) {
                handle_motion_datagrams(*server, std::span(motion.data(), motion_count),
                                        std::span(verdicts.data(), motion_count));
            }
            motion_count = 0;
        };
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
            const mmsghdr& header = batch->headers[i];
            const socklen_t sender_size = header.msg_hdr.msg_namelen;
            const std::span<const std::uint8_t> datagram(batch->buffers[i].data(), header.msg_len);
            if (datagram.size() < 4) continue;
            if (is_motion_datagram(datagram)) {
                if (const auto sender = sender_address(batch->senders[i], sender_size)) {
                    motion[motion_count++] = ReceivedMotionDatagram{datagram, *sender};
                }
                continue;
            }
            if (!is_discovery_probe(datagram) || !server->discovery_enabled.load()) continue;
            udp::endpoint sender;
            if (sender_size > sender.capacity()) continue;
            hand_on_motion();
            std::memcpy(sender.data(), &batch->senders[i], sender_size);
            sender.resize(sender_size);
            const std::string reply = build_discovery_reply(*server);
            auto [send_error, sent] = co_await socket.async_send_to(asio::buffer(reply), sender, no_throw);
            rethrow_if_cancelled(send_error);  // a failed send is otherwise ignored
        }
        hand_on_motion();

        if (++reads_in_a_row >= reads_before_yield) {
            // A sender that never stops must not keep the accept loop from its turn.
            reads_in_a_row = 0;
            co_await asio::post(executor, asio::use_awaitable);
        }
    }
}

asio::awaitable<std::string> run_server(std::shared_ptr<Server> server, const RunTaskOptions& options,
                                        asio::any_io_executor io) {
    // The task's strand: the sockets and both loops live on it.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::error_code ec;
    const asio::ip::address address = asio::ip::make_address(options.bind_address, ec);
    if (ec) co_return os_error("bind address", ec);

    udp::socket datagrams(executor);
    if (datagrams.open(address.is_v4() ? udp::v4() : udp::v6(), ec); ec) co_return os_error("udp open", ec);
    keep_from_children(datagrams);
    if (datagrams.bind(udp::endpoint(address, server->config.udp_port), ec); ec) co_return os_error("udp bind", ec);

    tcp::acceptor listener(executor);
    const auto fail_tcp = [&](std::string_view what) {
        std::error_code ignored;
        datagrams.close(ignored);
        return os_error(what, ec);
    };
    if (listener.open(address.is_v4() ? tcp::v4() : tcp::v6(), ec); ec) co_return fail_tcp("tcp open");
    keep_from_children(listener);
    // Lets a restarted program listen again while old connections linger in TIME_WAIT; on
    // this system it never lets two listeners share the port.
    if (listener.set_option(tcp::acceptor::reuse_address(true), ec); ec) co_return fail_tcp("tcp option");
    if (listener.bind(tcp::endpoint(address, server->config.tcp_port), ec); ec) co_return fail_tcp("tcp bind");
    if (listener.listen(listen_backlog, ec); ec) co_return fail_tcp("tcp listen");
    // Set here once, for every connection: accepted sockets take TCP_NODELAY from the
    // listener. The listener is non-blocking for accept_one, which tries accept4 before it
    // waits.
    if (listener.set_option(tcp::no_delay(true), ec); ec) co_return fail_tcp("tcp option");
    if (listener.native_non_blocking(true, ec); ec) co_return fail_tcp("tcp option");

    const udp::endpoint bound = datagrams.local_endpoint(ec);
    server->udp_bound_port.store(ec ? 0 : bound.port());
    // With port 0 configured (tests) the kernel picked one; this says which.
    const tcp::endpoint listening_on = listener.local_endpoint(ec);
    server->tcp_bound_port.store(ec ? 0 : listening_on.port());

    Serving serving(server);
    using namespace asio::experimental::awaitable_operators;
    // Neither loop ends by itself; only cancellation (or a panic) gets past this.
    co_await (asio::co_spawn(executor, receive_datagrams(server, datagrams, options.receive_retry_delay),
                             asio::use_awaitable) ||
              asio::co_spawn(executor, accept_connections(server, listener, io, options), asio::use_awaitable));
    co_return "serving ended";
}

namespace {

asio::awaitable<void> rebind_forever(std::shared_ptr<Server> server, RunTaskOptions options,
                                     asio::any_io_executor io) {
    for (;;) {
        const std::string error = co_await run_server(server, options, io);
        (void)error;  // a failed bind is not reported; the windows only refresh
        close_pairing_window(*server);
        if (options.emit_changed) options.emit_changed();
        co_await pause(options.rebind_delay);
    }
}

}  // namespace

asio::awaitable<void> run_server_task(std::shared_ptr<Server> server, RunTaskOptions options) {
    const asio::any_io_executor io = co_await asio::this_coro::executor;
    co_await asio::co_spawn(asio::make_strand(io), rebind_forever(std::move(server), std::move(options), io),
                            asio::use_awaitable);
}

}  // namespace mirevo
