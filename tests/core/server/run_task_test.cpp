// The run task on loopback: binding and ListenerChanged, discovery probes answered or
// not, motion datagrams from the session's peer only, connections numbered, admitted and
// evicted (two unnamed per address, eight in all, named ones never), the retry after a
// failed bind, and the teardown with the runtime.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/frame/message.hpp"
#include "core/server/admission.hpp"
#include "core/server/registry.hpp"
#include "core/server/discovery.hpp"
#include "core/server/pairing_window.hpp"
#include "tests/core/server/run_task_fixture.hpp"
#include "tests/support/phone_crypto.hpp"
#include "tests/support/test_phone.hpp"

namespace mirevo::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;

// What the recording connection task saw of each connection.
struct ConnectionRecord {
    IpAddress peer;
    bool no_delay = false;
    bool close_on_exec = false;
    OneShotReceiver<Evicted> evict;
    std::shared_ptr<PendingConnectionGuard> guard;  // holds the pending entry until the test ends
    bool evicted = false;                           // the signal fired (polled once, then kept)
};

// Filled by the connection tasks, read by the test. A connection's eviction happens inside
// the admission of a later one, before that one's task starts, so once a task has been
// seen to start, every eviction that its admission made is there to be polled.
class ConnectionLog {
public:
    void started(std::uint64_t number, ConnectionRecord record) {
        {
            std::lock_guard lock(signal_.mutex());
            records_.emplace(number, std::move(record));
        }
        signal_.notify();
    }
    bool wait_started(std::size_t count) {
        return signal_.wait(5s, [&] { return records_.size() >= count; });
    }
    std::vector<std::uint64_t> evicted() {
        std::lock_guard lock(signal_.mutex());
        std::vector<std::uint64_t> numbers;
        for (auto& [number, record] : records_) {
            if (!record.evicted) {
                const auto got = record.evict.poll();
                record.evicted = got && std::holds_alternative<Evicted>(*got);
            }
            if (record.evicted) numbers.push_back(number);
        }
        return numbers;
    }
    IpAddress peer(std::uint64_t number) {
        std::lock_guard lock(signal_.mutex());
        return records_.at(number).peer;
    }
    bool no_delay(std::uint64_t number) {
        std::lock_guard lock(signal_.mutex());
        return records_.at(number).no_delay;
    }
    bool close_on_exec(std::uint64_t number) {
        std::lock_guard lock(signal_.mutex());
        return records_.at(number).close_on_exec;
    }
    std::size_t size() {
        std::lock_guard lock(signal_.mutex());
        return records_.size();
    }

private:
    Signal signal_;
    std::map<std::uint64_t, ConnectionRecord> records_;
};

// A connection task that takes its pending entry, notes what it was given and hands the
// entry and the eviction signal to the log; the connection itself it closes.
ConnectionTask recording_task(std::shared_ptr<ConnectionLog> log) {
    return [log](std::shared_ptr<Server> server, tcp::socket socket, IpAddress peer, std::uint64_t number,
                 OneShotReceiver<Evicted> evict) -> asio::awaitable<void> {
        auto guard = std::make_shared<PendingConnectionGuard>(std::move(server), number);
        tcp::no_delay no_delay;
        std::error_code ignored;
        socket.get_option(no_delay, ignored);
        const int descriptor_flags = ::fcntl(socket.native_handle(), F_GETFD);
        const bool close_on_exec = descriptor_flags >= 0 && (descriptor_flags & FD_CLOEXEC) != 0;
        log->started(number, ConnectionRecord{peer, no_delay.value(), close_on_exec, std::move(evict),
                                              std::move(guard), false});
        co_return;
    };
}

using Key = std::array<std::uint8_t, 32>;
using Sid = std::array<std::uint8_t, 8>;
constexpr Key motion_key{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
constexpr Sid motion_sid{0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};

class RunTaskTest : public RunTaskFixture {
protected:
    // A session with a motion stream whose peer is 127.0.0.1, as the session's set-up makes.
    void add_motion_session() {
        auto [sender, receiver] = make_control_slot();
        control_ = std::move(receiver);
        auto state = server_->state.lock();
        const std::uint64_t number = ++state->sas_requests;
        Session entry;
        entry.phone_id = make_phone(1).id;
        entry.control = std::move(sender);
        entry.input = new_session_input(number);
        entry.number = number;
        entry.motion =
            std::make_shared<const MotionChannel>(MotionChannel{motion_key, motion_sid, IpAddress::v4({127, 0, 0, 1})});
        state->sessions.emplace(entry.phone_id, std::move(entry));
    }

    std::vector<std::uint8_t> motion(std::uint64_t counter) {
        const std::vector<MotionReport> samples{{0, 1, 2, 0, 0}};
        return seal_motion_datagram(motion_key, motion_sid, counter, samples);
    }

    // The counter of the next Motion batch on the input channel (its newest sample).
    std::optional<std::uint64_t> next_motion_counter() {
        auto message = input_.receive_for(wait_limit);
        if (!message) return std::nullopt;
        auto* batch = std::get_if<InputMessage::Motion>(&message->value);
        if (batch == nullptr || batch->samples.empty()) return std::nullopt;
        EXPECT_EQ(batch->transport, MotionTransport::Udp);
        return batch->samples.back().sequence;
    }

    // Every datagram sent before this call has been handled once it returns: the UDP loop
    // takes datagrams in order and finishes a discovery reply before the next one.
    void udp_barrier(std::uint64_t counter = 999'999) {
        auto socket = udp_socket();
        socket.send_to(asio::buffer(motion(counter)), udp_target());
        ASSERT_EQ(next_motion_counter(), counter);
    }

    ControlReceiver control_;
};

// --- Binding --------------------------------------------------------------------------

TEST_F(RunTaskTest, BindsBothPortsThenAnnouncesTheListenerOnce) {
    EXPECT_FALSE(server_->listening.load());
    start_run_task();
    EXPECT_EQ(events_until(ServerEventKind::ListenerChanged), (std::vector<ServerEvent>{{ServerEvent::ListenerChanged{}}}));
    EXPECT_TRUE(server_->listening.load());
    EXPECT_NE(server_->udp_bound_port.load(), 0);
    EXPECT_NE(server_->tcp_bound_port.load(), 0);
    EXPECT_EQ(changed_emits(), 0);
}

TEST_F(RunTaskTest, TheRuntimeShuttingDownTakesTheListenerDownAndFreesThePorts) {
    start_run_task();
    wait_listening();
    stop_run_task();
    EXPECT_FALSE(server_->listening.load());
    EXPECT_EQ(take_events(), (std::vector<ServerEvent>{{ServerEvent::ListenerChanged{}}}));
    // The port it had stays readable for the sessions' motion set-up.
    EXPECT_EQ(server_->udp_bound_port.load(), udp_port_);
    asio::io_context io;
    std::error_code ec;
    tcp::acceptor acceptor(io);
    acceptor.open(tcp::v4());
    acceptor.bind(tcp_target(), ec);
    EXPECT_FALSE(ec) << ec.message();
    udp::socket socket(io, udp::v4());
    socket.bind(udp_target(), ec);
    EXPECT_FALSE(ec) << ec.message();
}

struct BindFailureCase {
    const char* name;
    bool hold_tcp;  // else the UDP port is held
};

class BindFailure : public RunTaskTest, public ::testing::WithParamInterface<BindFailureCase> {};

TEST_P(BindFailure, ClosesTheWindowEmitsChangedAndRetriesUntilThePortIsFree) {
    const BindFailureCase& c = GetParam();
    asio::io_context io;
    auto holder_tcp = std::make_unique<tcp::acceptor>(io);
    auto holder_udp = std::make_unique<udp::socket>(io);
    // The held port is the kernel's pick and stays held; the other one must be named
    // before the server binds it, so that the test can see it free between attempts.
    const asio::ip::address loopback = asio::ip::make_address("127.0.0.1");
    if (c.hold_tcp) {
        holder_tcp->open(tcp::v4());
        holder_tcp->bind(tcp::endpoint(loopback, 0));
        holder_tcp->listen();
        tcp_port_ = holder_tcp->local_endpoint().port();
        udp_port_ = released_udp_port();
    } else {
        holder_udp->open(udp::v4());
        holder_udp->bind(udp::endpoint(loopback, 0));
        udp_port_ = holder_udp->local_endpoint().port();
        tcp_port_ = released_tcp_port();
    }
    ServerConfig config = test_config();
    config.tcp_port = tcp_port_;
    config.udp_port = udp_port_;
    start({}, config);
    open_pairing_window(*server_, WindowOpener::User);
    (void)take_events();

    RunTaskOptions options;
    options.rebind_delay = 300ms;
    start_run_task(options);
    ASSERT_TRUE(wait_changed_emits(1));
    // Between attempts the port that could be bound is not held.
    {
        std::error_code ec;
        if (c.hold_tcp) {
            udp::socket probe(io, udp::v4());
            probe.bind(udp_target(), ec);
        } else {
            tcp::acceptor probe(io);
            probe.open(tcp::v4());
            probe.bind(tcp_target(), ec);
        }
        EXPECT_FALSE(ec) << ec.message();
    }
    ASSERT_TRUE(wait_changed_emits(3));
    EXPECT_FALSE(server_->listening.load());
    // The window was closed by the first failure; nothing announced a listener.
    EXPECT_EQ(take_events(), (std::vector<ServerEvent>{{ServerEvent::PairingResult{"closed", std::nullopt}},
                                                       {ServerEvent::Changed{}}}));
    EXPECT_FALSE(server_->state.lock()->window.deadline.has_value());

    holder_tcp.reset();
    holder_udp.reset();
    wait_listening();
}

INSTANTIATE_TEST_SUITE_P(Cases, BindFailure,
                         ::testing::Values(BindFailureCase{"TcpPortHeld", true}, BindFailureCase{"UdpPortHeld", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Discovery --------------------------------------------------------------------------

TEST_F(RunTaskTest, AProbeIsAnsweredWithTheReplyFromTheSameSocket) {
    start_run_task();
    wait_listening();
    const auto reply = probe_discovery(udp_port_, discovery_probe(128), 3000ms);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, R"({"app":"mirevo","id":")" + server_->host_id + R"(","kind":"windows","pair":false,"port":)" +
                          std::to_string(tcp_port_) + R"(,"v":3})");

    open_pairing_window(*server_, WindowOpener::User);
    const auto pairing = probe_discovery(udp_port_, discovery_probe(128), 3000ms);
    ASSERT_TRUE(pairing.has_value()) << pairing.error();
    const auto parsed = nlohmann::json::parse(*pairing);
    EXPECT_EQ(parsed["pair"], true);
    EXPECT_EQ(parsed["name"], "Desk");
    EXPECT_EQ(*pairing, build_discovery_reply(*server_));
}

TEST_F(RunTaskTest, TheNameIsCutByWholeCharactersOnTheWire) {
    start_run_task();
    wait_listening();
    (void)store_pc_name(*server_, "Wohnzimmer-Rechner über dem Kühlschrank 😀😀😀");
    open_pairing_window(*server_, WindowOpener::User);
    const auto reply = probe_discovery(udp_port_, discovery_probe(128), 3000ms);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_LT(reply->size(), 128u);
    const auto parsed = parse_message(*reply);  // the phone's strict reader: valid UTF-8
    ASSERT_TRUE(parsed.has_value()) << *reply;
    const std::string name = (*parsed)["name"].get<std::string>();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(pc_name(*server_).rfind(name, 0), 0u) << name;
    EXPECT_LT(name.size(), pc_name(*server_).size());
}

struct SilentCase {
    const char* name;
    std::vector<std::uint8_t> datagram;
    bool discovery_enabled;
};

class SilentDatagrams : public RunTaskTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentDatagrams, GetNoReply) {
    const SilentCase& c = GetParam();
    add_motion_session();
    start_run_task();
    wait_listening();
    server_->discovery_enabled.store(c.discovery_enabled);
    auto sender = udp_socket();
    sender.send_to(asio::buffer(c.datagram), udp_target());
    udp_barrier();
    EXPECT_EQ(sender.available(), 0u);
    // The same socket is answered once the probe is right and discovery is on.
    server_->discovery_enabled.store(true);
    sender.send_to(asio::buffer(discovery_probe(128)), udp_target());
    std::array<char, 512> reply{};
    udp::endpoint from;
    sender.receive_from(asio::buffer(reply), from);
    EXPECT_EQ(from.port(), udp_port_);
}

std::vector<std::uint8_t> bytes(std::string_view text, std::size_t size) {
    std::vector<std::uint8_t> out(size, 0);
    std::copy_n(text.begin(), std::min(size, text.size()), out.begin());
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SilentDatagrams,
    ::testing::Values(SilentCase{"ProbeOf127Bytes", discovery_probe(127), true},
                      SilentCase{"ProbeOf129Bytes", discovery_probe(129), true},
                      SilentCase{"ProbeOf512Bytes", discovery_probe(512), true},
                      SilentCase{"ProbeLongerThanTheBuffer", discovery_probe(1500), true},
                      SilentCase{"OtherMagic", bytes("MVDISCOVER2", 128), true},
                      SilentCase{"ThreeBytes", bytes("MVD", 3), true},
                      SilentCase{"Empty", {}, true},
                      SilentCase{"DiscoveryDisabled", discovery_probe(128), false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Motion -----------------------------------------------------------------------------

TEST_F(RunTaskTest, MotionDatagramsReachTheInputChannelOnlyFromTheSessionsPeer) {
    add_motion_session();
    start_run_task();
    wait_listening();
    auto from_peer = udp_socket("127.0.0.1");
    auto from_elsewhere = udp_socket("127.0.0.2");

    from_peer.send_to(asio::buffer(motion(10)), udp_target());
    EXPECT_EQ(next_motion_counter(), 10u);
    // Repeated as it came: a replay, dropped before it is queued (motion(14) below is the
    // next to arrive).
    from_peer.send_to(asio::buffer(motion(10)), udp_target());

    from_elsewhere.send_to(asio::buffer(motion(11)), udp_target());
    auto tampered = motion(12);
    tampered[25] ^= 0x80;
    from_peer.send_to(asio::buffer(tampered), udp_target());
    auto unknown = seal_motion_datagram(motion_key, Sid{1, 1, 1, 1, 1, 1, 1, 1}, 13,
                                        std::vector<MotionReport>{{0, 1, 1, 0, 0}});
    from_peer.send_to(asio::buffer(unknown), udp_target());
    // A second port of the peer's address is the same peer.
    auto other_port = udp_socket("127.0.0.1");
    other_port.send_to(asio::buffer(motion(14)), udp_target());
    EXPECT_EQ(next_motion_counter(), 14u);
    EXPECT_EQ(input_.pending(), 0u);
}

TEST_F(RunTaskTest, ABurstLongerThanOneReadArrivesWholeAndInOrderWithAProbeAnsweredAmongIt) {
    // 120 datagrams sent back to back: more than one read of 64, fewer than the 128 that
    // may wait for the session, and well within the socket's receive buffer.
    add_motion_session();
    start_run_task();
    wait_listening();
    auto from_peer = udp_socket("127.0.0.1");
    auto prober = udp_socket("127.0.0.1");
    constexpr std::uint64_t burst = 120;
    for (std::uint64_t counter = 1; counter <= burst; ++counter) {
        from_peer.send_to(asio::buffer(motion(counter)), udp_target());
        if (counter == 70) prober.send_to(asio::buffer(discovery_probe(128)), udp_target());
    }
    for (std::uint64_t counter = 1; counter <= burst; ++counter) {
        ASSERT_EQ(next_motion_counter(), counter);
    }
    std::array<char, 512> reply{};
    prober.non_blocking(false);
    std::promise<std::size_t> got;
    std::thread reader([&] {
        std::error_code ec;
        const std::size_t n = prober.receive(asio::buffer(reply), 0, ec);
        got.set_value(ec ? 0 : n);
    });
    auto size = got.get_future();
    if (size.wait_for(wait_limit) != std::future_status::ready) prober.close();
    reader.join();
    EXPECT_EQ(std::string(reply.data(), size.get()), build_discovery_reply(*server_));
}

// --- Connections ------------------------------------------------------------------------

class ConnectionsTest : public RunTaskTest {
protected:
    void SetUp() override {
        RunTaskTest::SetUp();
        RunTaskOptions options;
        options.connection_task = recording_task(log_);
        start_run_task(options);
        wait_listening();
    }

    void connect(const char* from, std::size_t expect_started) {
        connect_from(from);
        ASSERT_TRUE(log_->wait_started(expect_started)) << "connection " << expect_started << " from " << from;
    }

    // What note_pending_phone records once a hello names a registered phone.
    void name_pending(std::uint64_t number, std::string phone_id) {
        auto state = server_->state.lock();
        for (auto& entry : state->pending) {
            if (entry.number == number) entry.phone_id = std::move(phone_id);
        }
    }

    std::shared_ptr<ConnectionLog> log_ = std::make_shared<ConnectionLog>();
};

TEST_F(ConnectionsTest, EachConnectionIsNumberedAdmittedAndHandedOnWithNoDelayAndClosedOnExec) {
    connect("127.0.0.1", 1);
    connect("127.0.0.2", 2);
    ASSERT_EQ(log_->size(), 2u);
    EXPECT_EQ(log_->peer(1), IpAddress::v4({127, 0, 0, 1}));
    EXPECT_EQ(log_->peer(2), IpAddress::v4({127, 0, 0, 2}));
    EXPECT_TRUE(log_->no_delay(1));
    EXPECT_TRUE(log_->no_delay(2));
    EXPECT_TRUE(log_->close_on_exec(1));
    EXPECT_TRUE(log_->close_on_exec(2));
    auto state = server_->state.lock();
    ASSERT_EQ(state->pending.size(), 2u);
    EXPECT_EQ(state->pending[0].number, 1u);
    EXPECT_EQ(state->pending[1].address, IpAddress::v4({127, 0, 0, 2}));
    EXPECT_FALSE(state->pending[0].phone_id.has_value());
}

TEST_F(RunTaskTest, AConnectionOverIpv6IsTakenWithItsPeerAddressNoDelayAndClosedOnExec) {
    auto log = std::make_shared<ConnectionLog>();
    RunTaskOptions options;
    options.bind_address = "::1";
    options.connection_task = recording_task(log);
    start_run_task(options);
    wait_listening();
    tcp::socket client(client_io_);
    client.connect(tcp::endpoint(asio::ip::make_address("::1"), tcp_port_));
    ASSERT_TRUE(log->wait_started(1));
    std::array<std::uint8_t, 16> loopback{};
    loopback[15] = 1;
    EXPECT_EQ(log->peer(1), IpAddress::v6(loopback));
    EXPECT_TRUE(log->no_delay(1));
    EXPECT_TRUE(log->close_on_exec(1));
}

TEST_F(ConnectionsTest, TheThirdUnnamedHandshakeFromOneAddressEvictsItsOldest) {
    connect("127.0.0.5", 1);
    connect("127.0.0.5", 2);
    connect("127.0.0.6", 3);
    EXPECT_TRUE(log_->evicted().empty());
    connect("127.0.0.5", 4);
    EXPECT_EQ(log_->evicted(), (std::vector<std::uint64_t>{1}));
}

TEST_F(ConnectionsTest, TheNinthUnnamedHandshakeInAllEvictsTheOldest) {
    const std::vector<const char*> eight{"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13",
                                         "127.0.0.14", "127.0.0.15", "127.0.0.16", "127.0.0.17"};
    for (std::size_t i = 0; i < eight.size(); ++i) connect(eight[i], i + 1);
    EXPECT_TRUE(log_->evicted().empty());
    connect("127.0.0.18", 9);
    EXPECT_EQ(log_->evicted(), (std::vector<std::uint64_t>{1}));
}

TEST_F(ConnectionsTest, ANamedPairedPhoneIsNeverEvicted) {
    connect("127.0.0.7", 1);
    name_pending(1, make_phone(1).id);
    connect("127.0.0.7", 2);
    connect("127.0.0.7", 3);
    EXPECT_TRUE(log_->evicted().empty());
    connect("127.0.0.7", 4);
    EXPECT_EQ(log_->evicted(), (std::vector<std::uint64_t>{2}));
    connect("127.0.0.7", 5);
    EXPECT_EQ(log_->evicted(), (std::vector<std::uint64_t>{2, 3}));
}

TEST_F(ConnectionsTest, ConnectionNumbersKeepRisingAcrossARebind) {
    connect("127.0.0.1", 1);
    stop_run_task();
    EXPECT_EQ(take_events(), (std::vector<ServerEvent>{{ServerEvent::ListenerChanged{}}}));
    clients_.clear();
    RunTaskOptions options;
    options.connection_task = recording_task(log_);
    start_run_task(options);
    wait_listening();
    connect("127.0.0.1", 2);
    EXPECT_EQ(log_->peer(2), IpAddress::v4({127, 0, 0, 1}));
    EXPECT_EQ(server_->state.lock()->connections, 2u);
}

// A second's first handshakes, all that phones ever start, run on the runtime at the usual
// share of the CPU; the rest run where the spare executor says, with their sockets bound
// there: a stranger's storm never runs on the runtime, which serves the phones' datagrams.
TEST_F(RunTaskTest, ASecondsFirstHandshakesRunOnTheRuntimeAndTheRestOnTheSpareExecutor) {
    struct Where {
        bool task_on_runtime = false;
        bool task_on_spare = false;
        bool socket_on_spare = false;
    };
    // Shared with the task, which the run task keeps until the fixture stops it.
    struct Seen {
        std::mutex mutex;
        std::map<std::uint64_t, Where> by_number;
    };
    const auto seen = std::make_shared<Seen>();
    auto log = std::make_shared<ConnectionLog>();
    RunTaskOptions options;
    options.usual_handshakes_per_second = 2;
    const ConnectionTask recording = recording_task(log);
    options.connection_task = [this, seen, recording](std::shared_ptr<Server> server, tcp::socket socket,
                                                      IpAddress peer, std::uint64_t number,
                                                      OneShotReceiver<Evicted> evict) -> asio::awaitable<void> {
        Where where;
        where.task_on_runtime = on_runtime_thread();
        where.task_on_spare = on_handshake_thread();
        co_await asio::post(socket.get_executor(), asio::use_awaitable);
        where.socket_on_spare = on_handshake_thread();
        {
            std::lock_guard lock(seen->mutex);
            seen->by_number[number] = where;
        }
        co_await recording(std::move(server), std::move(socket), peer, number, std::move(evict));
    };
    start_run_task(options);
    wait_listening();
    // Three connections within the second (the server's clock stands still), then one in the
    // next, which the runtime takes again.
    for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) connect_from(from);
    ASSERT_TRUE(log->wait_started(3));
    clock_->advance(std::chrono::seconds(1));
    connect_from("127.0.0.4");
    ASSERT_TRUE(log->wait_started(4));
    std::lock_guard lock(seen->mutex);
    auto& by = seen->by_number;
    for (std::uint64_t number : {1u, 2u}) {
        EXPECT_TRUE(by[number].task_on_runtime) << number;
        EXPECT_FALSE(by[number].task_on_spare || by[number].socket_on_spare) << number;
    }
    EXPECT_FALSE(by[3].task_on_runtime);
    EXPECT_TRUE(by[3].task_on_spare);
    EXPECT_TRUE(by[3].socket_on_spare);
    EXPECT_TRUE(by[4].task_on_runtime);
}

// Accepts never outrun the handshakes: while the handshake threads are busy (every CPU taken,
// or a storm queued before), further connections wait in the kernel's backlog, not in the
// pending list, where a phone whose TLS is queued behind them would become the oldest entry.
TEST_F(RunTaskTest, NoFurtherConnectionIsTakenUntilTheHandshakeThreadsCatchUp) {
    auto log = std::make_shared<ConnectionLog>();
    RunTaskOptions options;
    options.connection_task = recording_task(log);
    options.usual_handshakes_per_second = 0;  // every handshake on the spare-time threads
    start_run_task(options);
    wait_listening();
    std::promise<void> release;
    hold_handshake_threads(release.get_future().share());
    for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) connect_from(from);
    // A wait that can only show a connection taken too early, never fail the rule by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(server_->state.lock()->connections, 2u);  // one waiting task per handshake thread
    release.set_value();
    EXPECT_TRUE(log->wait_started(4));
}

TEST_F(RunTaskTest, AConnectionTaskThatThrowsIsHandedToTheTaskPanicAndTheServerGoesOn) {
    auto panics = std::make_shared<std::promise<std::string>>();
    auto log = std::make_shared<ConnectionLog>();
    RunTaskOptions options;
    const ConnectionTask recording = recording_task(log);
    options.connection_task = [recording](std::shared_ptr<Server> server, tcp::socket socket, IpAddress peer,
                                          std::uint64_t number, OneShotReceiver<Evicted> evict) -> asio::awaitable<void> {
        if (number == 1) throw std::logic_error("broken invariant");
        co_await recording(std::move(server), std::move(socket), peer, number, std::move(evict));
    };
    options.task_panic = [panics](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            panics->set_value(e.what());
        }
    };
    start_run_task(options);
    wait_listening();
    connect_from("127.0.0.1");
    auto panic = panics->get_future();
    ASSERT_EQ(panic.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(panic.get(), "broken invariant");
    connect_from("127.0.0.1");  // the accept loop still runs
    EXPECT_TRUE(log->wait_started(1));  // connection 2, the first that did not throw
}

// While the accepted sockets not yet closed reach the limit, no more are accepted: the
// third connection waits in the backlog until one of the first two has ended.
TEST_F(RunTaskTest, NoMoreConnectionsAreTakenWhileTheLiveSocketsReachTheLimit) {
    auto log = std::make_shared<ConnectionLog>();
    auto may_end = std::make_shared<std::atomic<int>>(0);
    RunTaskOptions options;
    options.live_socket_limit = 2;
    const ConnectionTask recording = recording_task(log);
    options.connection_task = [recording, may_end](std::shared_ptr<Server> server, tcp::socket socket, IpAddress peer,
                                                   std::uint64_t number,
                                                   OneShotReceiver<Evicted> evict) -> asio::awaitable<void> {
        co_await recording(std::move(server), std::move(socket), peer, number, std::move(evict));
        // Live until the test lets one task end.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            int allowed = may_end->load();
            if (allowed > 0 && may_end->compare_exchange_strong(allowed, allowed - 1)) break;
            timer.expires_after(std::chrono::milliseconds(2));
            co_await timer.async_wait(asio::use_awaitable);
        }
    };
    start_run_task(options);
    wait_listening();
    for (int i = 0; i < 3; ++i) connect_from("127.0.0.1");
    ASSERT_TRUE(log->wait_started(2));
    // A wait that can only show the third taken too early, never fail the limit by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(log->size(), 2u);
    EXPECT_EQ(server_->live_sockets.load(), 2u);
    may_end->fetch_add(1);
    EXPECT_TRUE(log->wait_started(3));
    may_end->fetch_add(2);
}

}  // namespace
}  // namespace mirevo::test
