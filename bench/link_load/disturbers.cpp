/*
 * Puts load on the server beside the stream and sums up in a short text what came of it. Work that
 * needs a session is done by TestPhone objects in this process, while floods of raw sockets run in
 * a forked child, whose results never come back: what is reported is counted on this side. Loops
 * poll the stop token in small steps, and most disturbers whose work is done early wait for it
 * before they return. The delay on the registry's flushes is a setting of the shared link, so
 * whoever raises it has to lower it again.
 */
#include "bench/link_load/disturbers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "bench/link_load/common.hpp"
#include "bench/link_load/errors.hpp"
#include "bench/link_load/floor.hpp"
#include "bench/link_load/stranger_cpus.hpp"
#include "bench/link_load/strangers.hpp"
#include "core/server/pairing_window.hpp"
#include "core/server/registry.hpp"

namespace mirevo::link_load {
namespace {

// 127.5.0.1 to 127.5.0.20: the strangers' addresses.
std::string stranger_address(int i) { return "127.5.0." + std::to_string(i % 20 + 1); }

// A raw TCP connection from `from` to the link's port; -1 when it could not be made.
int raw_connect(const std::string& from, std::uint16_t port) {
    // Close-on-exec keeps the socket out of any program this process starts later.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    // The port stays 0, so the kernel picks a free one and only the source address is fixed.
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // Binding has to come before connecting, as it is what makes the server see `from` as the
    // peer; left out, the connection would come from an address the kernel chose.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs `body` in a child process (raw sockets only, so that its descriptors are not the
// server's), on the strangers' CPUs; waits for it.
class ChildStorm {
public:
    explicit ChildStorm(const std::function<void()>& body) {
        // Only the calling thread goes on in the child, so a lock held by another thread at this
        // moment stays locked there; bodies should need nothing of the server. The child leaves by
        // _exit, which runs no destructors and does not write out a second time the output
        // buffered by the parent.
        pid_ = ::fork();
        if (pid_ == 0) {
            run_as_stranger();
            body();
            ::_exit(0);
        }
    }
    ~ChildStorm() { wait(); }
    void wait() {
        // Covers a failed fork, where there is nothing to wait for and no storm, and a second call
        // after the child was collected.
        if (pid_ <= 0) return;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Lets the destructor follow an explicit wait without waiting for the same process twice.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Runs `work` on `threads` threads until `stop`.
void on_threads(int threads, std::stop_token stop, const std::function<void(int, std::stop_token)>& work) {
    // The destructors of the threads join them, so this function returns only when every `work`
    // has; that is why `work` and `stop` can be captured by reference. The index is copied, as the
    // loop goes on changing it.
    std::vector<std::jthread> crew;
    for (int i = 0; i < threads; ++i) crew.emplace_back([&, i] { work(i, stop); });
}


// Sleeps until `stop`.
void wait_for_stop(std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// The phone's close frame, then the end of its connection.
void hang_up(TestPhone& phone) {
    (void)phone.send_close();
    // Waits a second at most, so a server that is slow to answer cannot hold up the disturber for
    // longer.
    phone.close(Millis(1000));
}

// A new phone paired by the QR code of a window opened for it; whether it got its session.
bool pair_new_phone(LinkUnderLoad& link, const std::string& from, std::string* why = nullptr) {
    Server& server = link.server();
    // The window comes first, since the secret read below is that of the window open now.
    open_pairing_window(server, WindowOpener::User);
    std::array<std::uint8_t, 16> secret{};
    // Copied within one statement, so the lock on the state is released before the phone connects
    // and the server needs that state to pair it.
    secret = server.state.lock()->window.secret;
    test::PhoneOptions options = link.phone_options(0);
    // Phone 0's options serve as a template for reaching the link; without its id and token the
    // phone comes as one that has never paired.
    options.id.clear();
    options.token.clear();
    options.name = "Pairing";
    options.bind_address = from;
    TestPhone phone(options);
    const auto paired = phone.connect_and_pair_qr(secret, Millis(5000));
    // Hung up whatever the outcome, so the phones made here do not pile up as open sessions.
    hang_up(phone);
    if (!paired && why != nullptr) *why = paired.error();
    return paired.has_value();
}

}  // namespace

std::string disturb_qr_pairings(LinkUnderLoad& link, std::stop_token stop) {
    link.slow_flushes(std::chrono::milliseconds(50));
    int paired = 0, failed = 0;
    // Starts are kept on a grid of one second. If a pairing takes 1.3 s, the wait below is skipped
    // and the next begins at once; if that one ends at 1.5 s, the third starts at 2.0 s again.
    for (std::int64_t next = now_ns(); !stop.stop_requested(); next += 1'000'000'000) {
        (pair_new_phone(link, "127.4.0.1") ? paired : failed)++;
        // Short sleeps instead of one long one, so a stop is noticed within about 2 ms.
        while (!stop.stop_requested() && now_ns() < next + 1'000'000'000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // The link lives on into the next phase, which must not inherit the delay.
    link.slow_flushes(std::chrono::milliseconds(0));
    return std::to_string(paired) + " paired, " + std::to_string(failed) + " failed";
}

std::string disturb_bluetooth_names(LinkUnderLoad& link, std::stop_token stop) {
    link.slow_flushes(std::chrono::milliseconds(50));
    TestPhone phone(link.phone_options(link.disturber(0)));
    if (!phone.connect_paired()) return "the Bluetooth phone did not connect";
    int sent = 0;
    // Each send is due 10 ms after the last was due, not after it was made, so a late one is
    // caught up and the rate holds.
    for (std::int64_t next = now_ns(); !stop.stop_requested(); next += 10'000'000) {
        sleep_until_ns(next);
        // The running number makes each name differ from the one before: "Phone 0", "Phone 1" and
        // so on. A failed send ends the loop and is not counted.
        if (!phone.send_bluetooth_status({{"linked", true}, {"name", "Phone " + std::to_string(sent)}})) break;
        ++sent;
    }
    hang_up(phone);
    link.slow_flushes(std::chrono::milliseconds(0));
    return std::to_string(sent) + " names sent";
}

std::string disturb_long_hellos(LinkUnderLoad& link, std::stop_token stop) {
    // Four threads add to it; on_threads has joined them all before the total is read.
    std::atomic<int> refused{0};
    on_threads(4, stop, [&](int i, std::stop_token own) {
        run_as_stranger();
        test::PhoneOptions options = link.phone_options(0);
        options.id.clear();
        options.bind_address = stranger_address(i);
        // The two bytes 0xff are the length, 255 x 256 + 255 = 65,535, and that many spaces
        // follow, which makes 65,538 bytes with the header.
        std::vector<std::uint8_t> frame{1, 0xff, 0xff};
        frame.resize(3 + 65535, ' ');
        while (!own.stop_requested()) {
            TestPhone phone(options);
            // Goes back to the loop's test, so a failed connect is tried again only until the
            // stop.
            if (!phone.connect(Millis(2000))) continue;
            (void)phone.send_raw(frame, Millis(1000));
            // A hello counts only if its refusal is read within a second; one that was dropped or
            // not answered in time does not show in the note.
            if (phone.read_refusal(Millis(1000))) refused.fetch_add(1);
            phone.drop();
        }
    });
    return std::to_string(refused.load()) + " long hellos refused";
}

namespace {

// 1,000 bare TLS handshakes a second from 20 addresses to `port` (0: the link's), made by a
// process of their own, as strangers' handshakes come from other machines.
std::string bare_handshakes(LinkUnderLoad& link, std::uint16_t port, std::stop_token stop) {
    const test::PhoneOptions options = link.phone_options(0, port);
    // Bounded in case this process never says stop; it does, as the stream phase ends.
    StrangerHandshakes strangers(options.port, options.pin, 600);
    if (!strangers.failed().empty()) return "no strangers: " + strangers.failed();
    wait_for_stop(stop);
    // Ends the strangers and gives their count, or nothing when they could not report one; the
    // reason is then in failed().
    const auto done = strangers.finish();
    if (!done) return "no count from the strangers: " + strangers.failed();
    return std::to_string(*done) + " bare TLS handshakes";
}

}  // namespace

std::string disturb_bare_handshakes(LinkUnderLoad& link, std::stop_token stop) { return bare_handshakes(link, 0, stop); }

std::string disturb_handshakes_elsewhere(LinkUnderLoad& link, std::stop_token stop) {
    // Shares the link's own TLS context, so the handshakes are the same work. Without a timeline
    // the server starts no drainer, and it outlives the strangers because the whole return
    // expression is evaluated before it is destroyed.
    BareTlsServer bare(*link.server().tls_config, 2, nullptr);
    return bare_handshakes(link, bare.port(), stop) + " with a bare TLS server of 2 threads";
}

std::string disturb_connect_storm(LinkUnderLoad& link, std::stop_token stop) {
    const std::uint16_t port = link.server().config.tcp_port;
    // 6,000 connects in 3 s that never speak, each kept open until the storm ends.
    ChildStorm storm([port] {
        std::vector<int> open;
        open.reserve(6000);
        const std::int64_t start = now_ns();
        for (int i = 0; i < 6000; ++i) {
            // Each connect has its place counted from the start, 0.5 ms apart, so the last (5,999)
            // is due at 2.9995 s. A slow one does not push back those after it.
            sleep_until_ns(start + static_cast<std::int64_t>(i) * 500'000);
            // The addresses repeat every 20 connects, so each of them makes 300.
            if (const int fd = raw_connect(stranger_address(i), port); fd >= 0) open.push_back(fd);
        }
        for (int fd : open) ::close(fd);
    });
    // Half of the 3 s, when some 3,000 silent connections should be open.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string why;
    const bool paired = pair_new_phone(link, "127.4.0.2", &why);
    storm.wait();
    (void)stop;
    return std::string("a pairing during the storm ") + (paired ? "succeeded" : "failed: " + why);
}

std::string disturb_forget(LinkUnderLoad& link, std::stop_token stop) {
    link.slow_flushes(std::chrono::milliseconds(50));
    // Lets the stream run for half a second, so the forget falls within it and not at its start.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto forgotten = forget_phone(link.server(), link.phone(link.disturber(2)).id);
    // The slow flushes stay on until the stream ends, so a write that the forget causes later is
    // slowed as well.
    wait_for_stop(stop);
    link.slow_flushes(std::chrono::milliseconds(0));
    return forgotten ? "one phone forgotten" : "the forget failed: " + forgotten.error();
}

std::string disturb_replay(LinkUnderLoad& link, std::stop_token stop) {
    test::PhoneOptions options = link.phone_options(link.disturber(1));
    options.motion = true;
    TestPhone phone(options);
    if (!phone.connect_paired()) return "the motion phone did not connect";
    // The counter belongs to the link and not to this phone, so only its growth from here on is
    // used.
    const std::uint64_t before = link.motions();
    const std::vector<test::MotionReport> sample{{0, 1, 1, 0, 0}};
    const auto captured = phone.motion_datagram(5, sample);
    if (!captured || !phone.send_datagram(*captured)) return "no motion datagram";
    // The very same bytes each time; the genuine first send was made above, so all of these are
    // repeats.
    for (int i = 0; i < 20000 && !stop.stop_requested(); ++i) (void)phone.send_datagram(*captured);
    wait_for_stop(stop);
    const std::uint64_t reached = link.motions() - before;
    hang_up(phone);
    // One message is taken off for the genuine datagram: a count of 1 means that no replay got in.
    // A count of 0 is kept at 0, as the unsigned subtraction would wrap.
    return std::to_string(reached > 0 ? reached - 1 : 0) + " of 20000 replays reached the input channel (" +
           std::to_string(reached) + " motion messages in all)";
}

// A storm of 3,000 bare connects, 600 malformed TLS frames and 200,000 random datagrams from
// 20 addresses, while a phone on another address connects again and again (at most 7 times a
// second): its failed hellos before, during and after.
std::string disturb_storm(LinkUnderLoad& link, std::stop_token stop) {
    const std::uint16_t tcp = link.server().config.tcp_port;
    const std::uint16_t udp = link.server().config.udp_port;
    test::PhoneOptions options = link.phone_options(link.disturber(3));
    // An address outside the strangers' range, so anything the server holds against those does not
    // fall on this phone by its address.
    options.bind_address = "127.6.0.1";
    int failed[3] = {0, 0, 0}, tried[3] = {0, 0, 0};
    Errors why;
    // The counters need no lock: slots 0 and 2 are used on this thread, slot 1 by phone_during
    // alone, and they are read after its join. The error list is shared and has a mutex of its
    // own.
    const auto attempt = [&](int when) {
        TestPhone phone(options);
        ++tried[when];
        if (auto session = phone.connect_paired(Millis(5000)); !session) {
            ++failed[when];
            why.add(session.error());
        }
        hang_up(phone);
    };
    for (int i = 0; i < 10; ++i) attempt(0);
    std::atomic<bool> storming{true};
    // As a phone connects: now and then, not in a loop as fast as it can (one attempt each
    // 150 ms at most, some 30 in the storm).
    std::jthread phone_during([&] {
        for (std::int64_t next = now_ns(); storming.load(); next += 150'000'000) {
            sleep_until_ns(next);
            attempt(1);
        }
    });
    {
        ChildStorm storm([tcp, udp] {
            const int datagrams = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(udp);
            ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
            std::array<std::uint8_t, 64> junk{};
            // A fixed seed gives the same junk in each run, so runs can be compared.
            std::uint32_t seed = 12345;
            const std::uint8_t malformed[] = {0x16, 0x03, 0x01, 0x00, 0x40, 0x01, 0x00, 0xff, 0xff, 0xde, 0xad};
            for (int round = 0; round < 3000; ++round) {
                if (const int fd = raw_connect(stranger_address(round), tcp); fd >= 0) ::close(fd);
                // One round in five, so 3,000 rounds send 600 malformed frames.
                if (round % 5 == 0) {
                    if (const int fd = raw_connect(stranger_address(round + 1), tcp); fd >= 0) {
                        (void)::send(fd, malformed, sizeof malformed, MSG_NOSIGNAL);
                        ::close(fd);
                    }
                }
                // 67 in each of 3,000 rounds makes 201,000 datagrams.
                for (int d = 0; d < 67; ++d) {
                    // Bits 16 to 23 of the state are used, as the lowest bits of such a generator
                    // repeat after a few steps.
                    for (auto& byte : junk) byte = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
                    (void)::sendto(datagrams, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                }
            }
            ::close(datagrams);
        });
        storm.wait();
    }
    // Cleared only once the child has ended, so the attempts counted as "during" span the whole
    // storm.
    storming.store(false);
    phone_during.join();
    for (int i = 0; i < 10; ++i) attempt(2);
    wait_for_stop(stop);
    char text[160];
    std::snprintf(text, sizeof text, "genuine phone failed %d of %d before, %d of %d during, %d of %d after", failed[0],
                  tried[0], failed[1], tried[1], failed[2], tried[2]);
    // The error text brings its own "; " and is empty when no hello failed.
    return text + why.text();
}

}  // namespace mirevo::link_load
