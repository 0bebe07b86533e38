// Motion datagrams at full speed: 8 sessions' "MVM1" datagrams into one server on
// loopback, its run task on one io thread, each datagram checked, decrypted and handed to
// the input channel (drained on another thread). Beside it, in the same run, the floor:
// the same datagrams received with recvmmsg and opened with ChaCha20-Poly1305 on one
// thread, with no server around them.
//
// It prints datagrams per second handled (forwarded to the input channel; for the floor,
// opened), and datagrams per CPU-second of the receiving thread, which is what one core
// can take. Figures only: nothing passes or fails. Every datagram goes to 127.0.0.0/8.
//
//   bench_motion_datagrams [--seconds S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/crypto/digest.hpp"
#include "core/input/input_channel.hpp"
#include "core/server/control_slot.hpp"
#include "core/server/run_task.hpp"
#include "core/server/session.hpp"
#include "core/server/server.hpp"
#include "core/server/session_table.hpp"
#include "core/store/phone_store.hpp"
#include "platform/clock.hpp"
#include "platform/fake/fake_sealer.hpp"
#include "bench/measure.hpp"
#include "tests/support/phone_crypto.hpp"

namespace mirevo {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int sessions = 8;
constexpr std::size_t batch = 64;           // datagrams per sendmmsg / recvmmsg
// Must be at least batch: send_for_ever takes 64 slots in a row and reseals them after the send,
// so a smaller ring would put one datagram into the same batch twice. The product of this and 4 is
// also how far a counter moves per round, 16384.
constexpr std::size_t sealed_ahead = 4096;  // datagrams each sender seals before the run


struct Stream {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 8> sid{};
    std::string from;  // the session's peer address
    std::vector<std::vector<std::uint8_t>> datagrams;  // counters 1, 2, ...
};

// Both runs get the same const streams, so each starts from identical keys, ids and first-round
// datagrams. The sealing is done here, before any clock starts.
std::vector<Stream> make_streams() {
    std::vector<Stream> streams(sessions);
    for (int i = 0; i < sessions; ++i) {
        Stream& s = streams[static_cast<std::size_t>(i)];
        random_bytes(s.key);
        random_bytes(s.sid);
        s.from = "127.2.0." + std::to_string(i + 1);
        // The number sealed in rises by 4 per datagram, one for each of its four samples: 4, 8, 12
        // and so on up to 16384 for the last one. send_for_ever rebuilds the same sequence to
        // carry on from it.
        for (std::uint64_t counter = 1; counter <= sealed_ahead; ++counter) {
            std::vector<test::MotionReport> samples;
            for (std::uint64_t k = 0; k < 4; ++k) samples.push_back({static_cast<std::uint8_t>(k), 1, 2, 0, 0});
            s.datagrams.push_back(test::seal_motion_datagram(s.key, s.sid, counter * 4, samples));
        }
    }
    return streams;
}

// Sends the stream's datagrams round and round from its own address to `port`, in
// batches, until `stop`. The server drops a counter it has seen, so each datagram sent is
// sealed again right after with its counter a round further on: every one it gets is new.
void send_for_ever(const Stream& stream, std::uint16_t port, const std::atomic<bool>& stop,
                   std::atomic<std::uint64_t>& sent) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, stream.from.c_str(), &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        std::perror("bind");
        ::close(fd);
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    std::array<mmsghdr, batch> messages{};
    std::array<iovec, batch> parts{};
    std::size_t next = 0;
    std::uint64_t count = 0;
    // A private copy, because the loop overwrites its datagrams while the shared streams must stay
    // as they were for the other threads and the next run.
    std::vector<std::vector<std::uint8_t>> datagrams = stream.datagrams;
    std::vector<std::uint64_t> counters(datagrams.size());
    // The same numbers make_streams sealed with: slot 0 holds 4, slot 4095 holds 16384. If the two
    // formulas drift apart, resealed datagrams could repeat or skip counters.
    for (std::size_t i = 0; i < counters.size(); ++i) counters[i] = (i + 1) * 4;
    std::vector<test::MotionReport> samples;
    for (std::uint64_t k = 0; k < 4; ++k) samples.push_back({static_cast<std::uint8_t>(k), 1, 2, 0, 0});
    while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t first = next;
        for (std::size_t i = 0; i < batch; ++i) {
            const auto& datagram = datagrams[next];
            next = (next + 1) % datagrams.size();
            // iovec wants a non-const pointer, though sendmmsg only reads through it. The pointers
            // lead straight into datagrams, so those vectors must not change until the call has
            // returned; that is why resealing waits until after the send.
            parts[i] = {const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = sizeof to;
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int done = ::sendmmsg(fd, messages.data(), batch, 0);
        // sendmmsg may accept fewer than 64 or return -1, and only accepted datagrams are counted.
        // The loop below still moves all 64 slots on, so those not accepted are skipped and leave
        // a gap in the counters.
        if (done > 0) count += static_cast<std::uint64_t>(done);
        for (std::size_t i = 0; i < batch; ++i) {
            const std::size_t slot = (first + i) % datagrams.size();
            // One round further is 4096 * 4 = 16384. Slot 0 goes from 4 to 16388, which directly
            // follows the 16384 of the last slot, so counters keep rising across the wrap.
            counters[slot] += datagrams.size() * 4;
            datagrams[slot] = test::seal_motion_datagram(stream.key, stream.sid, counters[slot], samples);
        }
    }
    // Added once at the end, so eight threads do not fight over one atomic while sending. The
    // total is complete only after the senders are joined.
    sent.fetch_add(count);
    ::close(fd);
}

struct Figures {
    double seconds = 0;
    std::uint64_t sent = 0;
    std::uint64_t handled = 0;
    double receiver_cpu_s = 0;
    [[nodiscard]] double per_second() const { return seconds > 0 ? static_cast<double>(handled) / seconds : 0; }
    [[nodiscard]] double per_cpu_second() const {
        return receiver_cpu_s > 0 ? static_cast<double>(handled) / receiver_cpu_s : 0;
    }
};

// The floor: recvmmsg in batches on one thread, each datagram opened with
// ChaCha20-Poly1305 under its stream's key (found by its sid), nothing else.
Figures floor_run(const std::vector<Stream>& streams, double seconds) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    // 8388608 bytes, to ride out bursts from eight senders. Linux quietly caps the request at its
    // configured maximum, so the real buffer may be smaller.
    const int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The bind asked for port 0; this writes the port the kernel chose back into at, where the
    // senders' lambda reads it.
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    // A 100 ms limit on a blocking receive. Without it the receiver would stay in recvmmsg once
    // the senders are gone, never see stop, and the join below would hang.
    const timeval tick{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> opened{0};
    std::atomic<std::int64_t> cpu{0};
    std::thread receiver([&] {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        std::array<std::array<std::uint8_t, 512>, batch> buffers{};
        std::array<iovec, batch> parts{};
        std::array<mmsghdr, batch> messages{};
        std::uint8_t plain[512];
        std::uint64_t count = 0;
        // This clock counts the calling thread only, so both readings have to be taken inside the
        // receiver. It covers kernel time spent in recvmmsg as well as the decryption, but not
        // time spent waiting.
        const std::int64_t began = cpu_clock_ns(CLOCK_THREAD_CPUTIME_ID);
        while (!stop.load(std::memory_order_relaxed)) {
            for (std::size_t i = 0; i < batch; ++i) {
                parts[i] = {buffers[i].data(), buffers[i].size()};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &parts[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            // With no flags the call waits for all 64 messages and hands back a partial batch when
            // a wait runs into the timeout. If nothing came at all it returns -1, and the loop
            // below runs zero times.
            const int got = ::recvmmsg(fd, messages.data(), batch, 0, nullptr);
            for (int i = 0; i < got; ++i) {
                const std::uint8_t* d = buffers[static_cast<std::size_t>(i)].data();
                const std::size_t n = messages[static_cast<std::size_t>(i)].msg_len;
                // The smallest accepted size is 4 bytes of tag text, 8 of sid, 8 that go into the
                // nonce, at least 1 of sealed body and 16 of authentication tag: 37. This check
                // also keeps the body length below from going under 1.
                if (n < 37 || std::memcmp(d, "MVM1", 4) != 0) continue;
                const Stream* stream = nullptr;
                for (const Stream& s : streams) {
                    if (std::memcmp(s.sid.data(), d + 4, 8) == 0) stream = &s;
                }
                if (stream == nullptr) continue;
                // ChaCha20-Poly1305 takes a 12-byte nonce: four zero bytes, then the eight bytes
                // that follow the sid in the datagram.
                std::uint8_t nonce[12] = {};
                std::memcpy(nonce + 4, d + 12, 8);
                int out = 0;
                // What is left after the 20-byte header and the 16-byte tag; a 100-byte datagram
                // has a body of 64. Buffers hold 512 bytes, so the body is at most 476 and fits in
                // plain.
                const int body = static_cast<int>(n - 20 - 16);
                // The order matters to OpenSSL: key and nonce, then the clear header as associated
                // data (null output), then the body, then the expected tag, which must be set
                // before the final call compares it. A changed header, body or tag makes that last
                // step fail, and the datagram is not counted.
                bool ok = EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, stream->key.data(), nonce) == 1 &&
                          EVP_DecryptUpdate(ctx, nullptr, &out, d, 20) == 1 &&
                          EVP_DecryptUpdate(ctx, plain, &out, d + 20, body) == 1 &&
                          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(d + n - 16)) ==
                              1 &&
                          EVP_DecryptFinal_ex(ctx, plain + out, &out) == 1;
                if (ok) ++count;
            }
        }
        // Stored once before the thread ends; floor_run reads both values after the join.
        cpu.store(cpu_clock_ns(CLOCK_THREAD_CPUTIME_ID) - began);
        opened.store(count);
        EVP_CIPHER_CTX_free(ctx);
    });

    std::atomic<bool> stop_senders{false};
    std::atomic<std::uint64_t> sent{0};
    std::vector<std::thread> senders;
    const auto start = SteadyClock::now();
    for (const Stream& s : streams) {
        // The port is copied into each lambda, while s refers to an element of streams, which
        // outlives the threads because they are joined below.
        senders.emplace_back([&, port = ntohs(at.sin_port)] { send_for_ever(s, port, stop_senders, sent); });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Senders stop first and the receiver last, so that datagrams still in the socket buffer are
    // opened and counted.
    stop_senders.store(true);
    for (auto& t : senders) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // what is queued still counts
    stop.store(true);
    receiver.join();
    ::close(fd);
    Figures f;
    // Covers starting and joining the senders, the 200 ms drain and the receiver's last wait, so a
    // 3 s run is divided by a little over 3.2 s.
    f.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    f.sent = sent.load();
    f.handled = opened.load();
    f.receiver_cpu_s = static_cast<double>(cpu.load()) / 1e9;
    return f;
}

// The server: one session per stream registered as its set-up would, the run task on one
// io thread, the input channel drained on another.
Figures server_run(const std::vector<Stream>& streams, double seconds) {
    // The process id in the name keeps two benches running at once out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("mirevo-motion-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ServerConfig config;
    config.pc_name = "Motion bench";
    config.version = "0.0.0";
    // Port 0 leaves the choice to the system, so the bench does not collide with a server already
    // running; the UDP port in use is read back from udp_bound_port further down.
    config.tcp_port = 0;
    config.udp_port = 0;
    auto channel = make_input_channel();
    auto created = create_server(std::move(config), PhoneStore{folder, {}, std::make_shared<platform::FakeSealer>()},
                                 std::move(channel.sender), platform::system_clock());
    if (!created) {
        std::fprintf(stderr, "bench_motion_datagrams: %s\n", created.error().c_str());
        std::filesystem::remove_all(folder);
        // All figures stay zero; main still runs the floor and prints its table.
        return {};
    }
    std::shared_ptr<Server> server = *created;
    // Keeps the receiving end of every session's control slot alive until the function returns,
    // though nothing here reads from them.
    std::vector<ControlReceiver> controls;
    {
        // Held for the whole inner block, so all eight sessions go in under one lock, and it is
        // released before the run task starts.
        auto state = server->state.lock();
        for (int i = 0; i < sessions; ++i) {
            const Stream& s = streams[static_cast<std::size_t>(i)];
            auto [sender, receiver] = make_control_slot();
            controls.push_back(std::move(receiver));
            // One fresh number per session, used for both its input and the session entry, so the
            // two agree.
            const std::uint64_t number = ++state->sas_requests;
            Session entry;
            // 31 letters and one digit make 32 characters, different for each session, since the
            // id is also the key in the table.
            entry.phone_id = std::string(31, 'a') + std::to_string(i);
            entry.control = std::move(sender);
            entry.input = new_session_input(number);
            entry.number = number;
            // The same address make_streams writes as text, here as bytes: session 0 is 127.2.0.1.
            // Change both together, or the session no longer names the address its sender binds
            // to.
            std::array<std::uint8_t, 4> octets{127, 2, 0, static_cast<std::uint8_t>(i + 1)};
            entry.motion = std::make_shared<const MotionChannel>(MotionChannel{s.key, s.sid, IpAddress::v4(octets)});
            entry.announced = true;
            state->sessions.emplace(entry.phone_id, std::move(entry));
        }
    }
    std::atomic<std::uint64_t> forwarded{0};
    // Takes over the channel's receiver and empties it during the run, counting only Motion
    // messages. The 20 ms wait bounds how long a stop request can go unnoticed when the channel is
    // quiet.
    std::jthread drainer([&, receiver = std::move(channel.receiver)](std::stop_token stop) mutable {
        while (!stop.stop_requested()) {
            auto message = receiver.receive_for(std::chrono::milliseconds(20));
            if (message && std::holds_alternative<InputMessage::Motion>(message->value)) {
                forwarded.fetch_add(1, std::memory_order_relaxed);
            }
        }
    });

    asio::io_context io(1);
    RunTaskOptions run;
    run.bind_address = "127.0.0.1";
    // Queued before the io thread starts, because io.run() returns at once when there is no work.
    asio::co_spawn(io.get_executor(), run_server_task(server, std::move(run)), asio::detached);
    std::thread io_thread([&] { io.run(); });
    while (!server->listening.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::uint16_t port = server->udp_bound_port.load();

    std::atomic<bool> stop_senders{false};
    std::atomic<std::uint64_t> sent{0};
    std::vector<std::thread> senders;
    // Read from outside through the thread's handle, once the server is listening, so start-up
    // work is not charged to the datagrams.
    const std::int64_t cpu_before = thread_cpu_ns(io_thread.native_handle());
    const std::uint64_t forwarded_before = forwarded.load();
    const auto start = SteadyClock::now();
    for (const Stream& s : streams) senders.emplace_back([&] { send_for_ever(s, port, stop_senders, sent); });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop_senders.store(true);
    for (auto& t : senders) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Figures f;
    f.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    // Has to come before the join, after which the thread's handle is no longer valid. The 200 ms
    // drain is included, as are the datagrams handled in it.
    f.receiver_cpu_s = static_cast<double>(thread_cpu_ns(io_thread.native_handle()) - cpu_before) / 1e9;
    f.handled = forwarded.load() - forwarded_before;
    f.sent = sent.load();
    // Makes io.run() return without waiting for the run task to finish, so the join can complete.
    // The drainer is stopped only after the io thread, which feeds it.
    io.stop();
    io_thread.join();
    drainer.request_stop();
    drainer.join();
    std::filesystem::remove_all(folder);
    return f;
}

}  // namespace
}  // namespace mirevo

int main(int argc, char** argv) {
    double seconds = 3.0;
    if (argc == 3 && std::string_view(argv[1]) == "--seconds") {
        // Text that is not a number leaves the default of 3.0, and anything after a number is
        // ignored: "2.5x" gives 2.5.
        std::from_chars(argv[2], argv[2] + std::strlen(argv[2]), seconds);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: bench_motion_datagrams [--seconds S]\n");
        return 2;
    }
    const auto streams = mirevo::make_streams();
    const std::string load_before = mirevo::load_average();
    // The runs go one after the other, so they do not compete for the same cores.
    const mirevo::Figures link = mirevo::server_run(streams, seconds);
    const mirevo::Figures floor = mirevo::floor_run(streams, seconds);
    std::printf("Motion datagrams (4 samples each) from %d sessions at full speed, %.1f s each side\n\n",
                mirevo::sessions, seconds);
    std::printf("  %-36s %14s %14s %8s\n", "figure", "server", "floor", "ratio");
    // The ratio is server over floor: 240000 against 300000 prints 0.80x. A floor of zero prints
    // 0.00x instead of dividing by it.
    const auto row = [](const char* name, double a, double b) {
        std::printf("  %-36s %14.0f %14.0f %7.2fx\n", name, a, b, b > 0 ? a / b : 0.0);
    };
    row("datagrams sent", static_cast<double>(link.sent), static_cast<double>(floor.sent));
    row("datagrams handled", static_cast<double>(link.handled), static_cast<double>(floor.handled));
    row("handled per second", link.per_second(), floor.per_second());
    row("handled per CPU-second (receiver)", link.per_cpu_second(), floor.per_cpu_second());
    std::printf("\n  receiving thread CPU: server io thread %.2f s, floor thread %.2f s\n", link.receiver_cpu_s,
                floor.receiver_cpu_s);
    std::printf("  goal: >= 300000 datagrams/s on one core and >= 0.8x the floor\n");
    std::printf("  load average (1, 5, 15 min): %s before, %s after\n", load_before.c_str(),
                mirevo::load_average().c_str());
    return 0;
}
