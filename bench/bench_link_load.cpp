// Load driver for the phone link: N test phones against one in-process Server on
// loopback, each on a thread of its own (the test phone's API blocks), with the input
// channel drained on another thread. It prints, beside the same figures of a bare TLS
// floor measured in the same run with the same library and certificate:
//
//   - reports per second from the phones' writes into the input channel, and whether any
//     was dropped (sent against received, in order per phone);
//   - latency from a phone's write call to the report's arrival in the input channel
//     (p50, p99); the floor is a bare TLS echo of the same 12-byte frames whose server
//     hands each report to a thread blocked on an input channel, as the link does, and is
//     stamped there; the floor stamped where the echo server reads (before that hand-off)
//     is printed beside it;
//   - handshakes per second (TCP, TLS, hello, proof and the session's first frames,
//     then an orderly close), against bare TLS handshakes on a server of one thread (and,
//     for the CPU per handshake, on as many threads as the link's, and on one thread that
//     answers the link's exchange from canned replies);
//   - the server's CPU time per 1000 reports and per handshake, from the CPU clocks of
//     the server's threads (the runtime's two, which run the accept loop and the handshakes,
//     and the link threads, which run the sessions) and of the thread that writes its last-seen
//     saves, as the program's blocking pool does (and, as a cross-check, the process's CPU minus the
//     phones', the drainer's and the main thread's).
//
// Figures only: nothing passes or fails. Every byte goes to 127.0.0.0/8.
//
//   bench_link_load [--phones N] [--rate R] [--seconds S] [--handshake-seconds H] [--io-threads T] [--shared]
//   bench_link_load --disturbances [--phones N] [--rate R] [--seconds S]
//     the stream phase beside each disturbance, in one run: (a) a QR pairing each second and
//     (b) a phone's Bluetooth name each 10 ms, both with each flush of the registry's file
//     slowed to 50 ms; (c) four clients sending 65,535-byte hellos in a loop; (d) 1,000 bare
//     TLS handshakes a second from 20 addresses; (e) 6,000 connects in 3 s that never speak,
//     with a pairing made amid them; (f) a forget with the slow flushes; (g) one motion
//     datagram replayed 20,000 times; and a storm of 3,000 bare connects, 600 malformed TLS
//     records and 200,000 random datagrams from 20 addresses, while a phone on another
//     address connects before, during and after. Each prints the stream phones' p50, p99,
//     longest gap between arrivals, sessions ended, reports lost and the process's peak
//     descriptors, beside an undisturbed phase before and after.
//   bench_link_load --sweep [--rate R] [--seconds S] [--io-threads T] [--shared]
//     the stream phases alone at 8, 16, 32, 64 and 128 phones, printing where the link and
//     the floor stop keeping up with the offered load.
//   The link runs as the program runs it: the run task and every handshake on a runtime of
//   two threads, and each attached session pinned in turn to one of T link threads (1, as in
//   the program), each running an io_context of its own (RunTaskOptions::session_executor).
//   --shared: instead, T threads run one io_context that serves the run task and every
//     connection, each on a strand of its own.
//   bench_link_load --handshakes-only link|floor|exchanges [--phones N] [--handshake-seconds H] [--io-threads T]
//     one side's handshake phase alone (the link's, bare TLS on one thread, or bare TLS on one
//     thread that answers the link's exchange from canned replies), nothing else in the
//     process: for a profiler that counts instructions, run one process per side, e.g.
//       valgrind --tool=callgrind --toggle-collect='*run_link_io*' bench_link_load --handshakes-only link
//       valgrind --tool=callgrind --toggle-collect='*run_floor_io*' bench_link_load --handshakes-only floor
//     and divide the instructions by the handshakes it prints.
//
// The server's io threads are named link-io and floor-io, so a profiler can tell them apart;
// their bodies are run_link_io and run_floor_io, so an instruction count can be limited to
// them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ssl.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "bench/measure.hpp"
#include "core/crypto/digest.hpp"
#include "core/frame/frame.hpp"
#include "core/frame/frame_io.hpp"
#include "core/input/input_channel.hpp"
#include "core/server/admission.hpp"
#include "core/server/connection.hpp"
#include "core/server/handshake.hpp"
#include "core/server/hello.hpp"
#include "core/server/pairing_window.hpp"
#include "core/server/registry.hpp"
#include "core/server/registry_saver.hpp"
#include "core/server/run_task.hpp"
#include "core/server/server.hpp"
#include "core/server/session_messages.hpp"
#include "core/server/session_table.hpp"
#include "core/store/phone_store.hpp"
#include "core/store/sealed_file.hpp"
#include "platform/child_environment.hpp"
#include "platform/clock.hpp"
#include "platform/sealer.hpp"
#include "tests/support/test_phone.hpp"

namespace mirevo {
namespace {

using SteadyClock = std::chrono::steady_clock;
using test::Millis;
using test::TestPhone;
constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::uint8_t report_frame_kind = 17;
constexpr std::uint8_t keyboard_report_kind = 1;
constexpr std::size_t keyboard_report_bytes = 9;

struct Options {
    int phones = 8;
    int rate = 1000;  // reports per second per phone
    double seconds = 5.0;
    double handshake_seconds = 2.0;
    // The link threads (or, shared, the threads of the one io_context); the bare TLS floor on
    // several threads has as many.
    int io_threads = 1;
    // All the link's work on one io_context of io_threads threads, a strand per connection,
    // instead of the program's runtime and link threads.
    bool shared = false;
    bool sweep = false;  // the stream phases only, at 8, 16, 32, 64 and 128 phones
    bool disturbances = false;  // the stream phase beside each disturbance
    // One side's handshake phase alone: the link's, or bare TLS on one thread.
    enum class Only : std::uint8_t { Everything, LinkHandshakes, FloorHandshakes, ExchangeHandshakes } only =
        Only::Everything;
};

// The io threads' bodies, each side's under a name of its own that a profiler can select.
[[gnu::noinline]] void run_link_io(asio::io_context& io) {
    pthread_setname_np(pthread_self(), "link-io");
    io.run();
}
[[gnu::noinline]] void run_floor_io(asio::io_context& io) {
    pthread_setname_np(pthread_self(), "floor-io");
    io.run();
}

// ---- clocks

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}


std::int64_t threads_cpu_ns(const std::vector<pthread_t>& threads) {
    std::int64_t sum = 0;
    for (pthread_t thread : threads) sum += thread_cpu_ns(thread);
    return sum;
}

// ---- the stamped report: a keyboard report whose key bytes carry who sent it and its
// number. The server forwards reports without looking inside; nothing decodes them here.

std::array<std::uint8_t, keyboard_report_bytes> stamped_report(std::uint16_t phone, std::uint32_t sequence) {
    return {keyboard_report_kind,
            static_cast<std::uint8_t>(phone & 0xFF),
            static_cast<std::uint8_t>(phone >> 8),
            static_cast<std::uint8_t>(sequence & 0xFF),
            static_cast<std::uint8_t>((sequence >> 8) & 0xFF),
            static_cast<std::uint8_t>((sequence >> 16) & 0xFF),
            static_cast<std::uint8_t>(sequence >> 24),
            0,
            0};
}

struct Stamp {
    std::uint16_t phone = 0;
    std::uint32_t sequence = 0;
};

std::optional<Stamp> read_stamp(std::span<const std::uint8_t> report) {
    if (report.size() != keyboard_report_bytes || report[0] != keyboard_report_kind) return std::nullopt;
    return Stamp{static_cast<std::uint16_t>(report[1] | report[2] << 8),
                 static_cast<std::uint32_t>(report[3]) | static_cast<std::uint32_t>(report[4]) << 8 |
                     static_cast<std::uint32_t>(report[5]) << 16 | static_cast<std::uint32_t>(report[6]) << 24};
}

// Takes the channel's messages until `stop` or until it closes: each stamped report goes to
// `on_stamp` with the time it was taken, every other message to `on_other`. The link's drainer,
// the floor's hand-off and the hand-off's own measure all read their channel this one way.
template <class OnStamp, class OnOther = decltype([](const InputMessage&) {})>
void drain_stamps(InputReceiver& receiver, std::stop_token stop, OnStamp on_stamp, OnOther on_other = {}) {
    while (!stop.stop_requested()) {
        auto message = receiver.receive_for(std::chrono::milliseconds(20));
        if (!message) {
            if (message.error() == ReceiveError::Closed) return;
            continue;
        }
        const std::int64_t at = now_ns();
        if (auto* report = std::get_if<InputMessage::Report>(&message->value)) {
            if (auto stamp = read_stamp(report->bytes)) on_stamp(*stamp, at);
        } else {
            on_other(*message);
        }
    }
}

// ---- when each report was written and when it arrived (steady-clock nanoseconds, 0 for
// never). A phone's send times are written by its thread only; its arrival times by
// one writer at a time (the drainer, or the floor connection of that phone). The counts
// are read by the main thread while the phase runs; the times only after it.
class Timeline {
public:
    Timeline(int phones, std::size_t per_phone)
        : sent_(static_cast<std::size_t>(phones), std::vector<std::int64_t>(per_phone, 0)),
          arrived_(static_cast<std::size_t>(phones), std::vector<std::int64_t>(per_phone, 0)),
          read_(static_cast<std::size_t>(phones), std::vector<std::int64_t>(per_phone, 0)),
          next_(static_cast<std::size_t>(phones), 0) {}

    // The floor's other stamp: where its echo server read the report, before the hand-off.
    // Written by the floor connection of that phone only; not counted.
    void read_at(const Stamp& stamp, std::int64_t at) {
        if (stamp.phone >= read_.size() || stamp.sequence >= read_[stamp.phone].size()) return;
        read_[stamp.phone][stamp.sequence] = at;
    }

    void sent(int phone, std::uint32_t sequence, std::int64_t at) {
        sent_[static_cast<std::size_t>(phone)][sequence] = at;
        sent_count_.fetch_add(1, std::memory_order_release);
    }

    void arrived(const Stamp& stamp, std::int64_t at) {
        if (stamp.phone >= arrived_.size() || stamp.sequence >= arrived_[stamp.phone].size()) {
            foreign_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        std::int64_t& slot = arrived_[stamp.phone][stamp.sequence];
        if (slot != 0) {
            duplicates_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        slot = at;
        if (stamp.sequence != next_[stamp.phone]) out_of_order_.fetch_add(1, std::memory_order_relaxed);
        next_[stamp.phone] = stamp.sequence + 1;
        arrived_count_.fetch_add(1, std::memory_order_release);
        last_arrival_.store(at, std::memory_order_release);
    }

    [[nodiscard]] std::uint64_t sent_count() const { return sent_count_.load(std::memory_order_acquire); }
    [[nodiscard]] std::uint64_t arrived_count() const { return arrived_count_.load(std::memory_order_acquire); }
    [[nodiscard]] std::uint64_t duplicates() const { return duplicates_.load(); }
    [[nodiscard]] std::uint64_t out_of_order() const { return out_of_order_.load(); }
    [[nodiscard]] std::uint64_t foreign() const { return foreign_.load(); }
    [[nodiscard]] std::int64_t last_arrival() const { return last_arrival_.load(std::memory_order_acquire); }

    // The longest time between two reports of one phone arriving, in nanoseconds.
    [[nodiscard]] std::int64_t longest_arrival_gap() const {
        std::int64_t longest = 0;
        for (const auto& phone : arrived_) {
            for (std::size_t s = 1; s < phone.size(); ++s) {
                if (phone[s] != 0 && phone[s - 1] != 0) longest = std::max(longest, phone[s] - phone[s - 1]);
            }
        }
        return longest;
    }

    // Write-to-arrival times of every report that arrived, in nanoseconds.
    [[nodiscard]] std::vector<std::int64_t> latencies() const { return latencies_to(arrived_); }
    // Write-to-read times of the floor (read_at), in nanoseconds.
    [[nodiscard]] std::vector<std::int64_t> read_latencies() const { return latencies_to(read_); }

private:
    [[nodiscard]] std::vector<std::int64_t> latencies_to(const std::vector<std::vector<std::int64_t>>& at) const {
        std::vector<std::int64_t> out;
        for (std::size_t p = 0; p < sent_.size(); ++p) {
            for (std::size_t s = 0; s < sent_[p].size(); ++s) {
                if (sent_[p][s] != 0 && at[p][s] != 0) out.push_back(at[p][s] - sent_[p][s]);
            }
        }
        return out;
    }

    std::vector<std::vector<std::int64_t>> sent_;
    std::vector<std::vector<std::int64_t>> arrived_;
    std::vector<std::vector<std::int64_t>> read_;
    std::vector<std::uint32_t> next_;
    std::atomic<std::uint64_t> sent_count_{0}, arrived_count_{0}, duplicates_{0}, out_of_order_{0}, foreign_{0};
    std::atomic<std::int64_t> last_arrival_{0};
};

struct Percentiles {
    std::size_t count = 0;
    double p50_us = 0, p99_us = 0, p999_us = 0, max_us = 0;
};

Percentiles percentiles(std::vector<std::int64_t> values) {
    Percentiles out;
    out.count = values.size();
    if (values.empty()) return out;
    std::ranges::sort(values);
    auto at = [&](double q) {
        const auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
        return static_cast<double>(values[std::min(index, values.size() - 1)]) / 1000.0;
    };
    out.p50_us = at(0.50);
    out.p99_us = at(0.99);
    out.p999_us = at(0.999);
    out.max_us = static_cast<double>(values.back()) / 1000.0;
    return out;
}

// A loopback address of its own for each phone, so that the per-address admission limits
// see one phone per address, as on a real network.
std::string phone_address(int phone) {
    return "127.1." + std::to_string(phone / 250) + "." + std::to_string(phone % 250 + 1);
}

// ---- a crew of phone threads that start and stop together, so the main thread can read
// their CPU clocks while all of them are alive: each runs setup, waits for go, runs its
// work, reports done, waits for finish, then runs teardown.
class Crew {
public:
    struct Body {
        std::function<void(int)> setup, work, teardown;
    };

    Crew(int size, Body body)
        : body_(std::move(body)), ready_(size), go_(1), done_(size), finish_(1) {
        for (int i = 0; i < size; ++i) {
            threads_.emplace_back([this, i] {
                if (body_.setup) body_.setup(i);
                ready_.count_down();
                go_.wait();
                if (body_.work) body_.work(i);
                done_.count_down();
                finish_.wait();
                if (body_.teardown) body_.teardown(i);
            });
        }
        ready_.wait();
    }
    ~Crew() {
        release();
        finish();
    }

    [[nodiscard]] std::vector<pthread_t> handles() {
        std::vector<pthread_t> out;
        for (auto& thread : threads_) out.push_back(thread.native_handle());
        return out;
    }
    void release() {
        if (!released_) go_.count_down();
        released_ = true;
    }
    void wait_done() { done_.wait(); }
    void finish() {
        if (finished_) return;
        finished_ = true;
        finish_.count_down();
        for (auto& thread : threads_) thread.join();
    }

private:
    Body body_;
    std::latch ready_, go_, done_, finish_;
    bool released_ = false, finished_ = false;
    std::vector<std::thread> threads_;
};

// Sends `count` reports at `rate` per second from phone `index`, the phones spread evenly
// over one period so that they do not all write at the same instant. `send` returns false
// on a failed write, which ends this phone's run.
void paced_sends(int index, const Options& options, std::int64_t start_ns, std::uint32_t count, Timeline& timeline,
                 const std::function<bool(std::span<const std::uint8_t>)>& send) {
    const std::int64_t period = 1'000'000'000LL / options.rate;
    const std::int64_t offset = period * index / options.phones;
    for (std::uint32_t sequence = 0; sequence < count; ++sequence) {
        const std::int64_t due = start_ns + offset + period * sequence;
        const std::int64_t wait = due - now_ns();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        const auto report = stamped_report(static_cast<std::uint16_t>(index), sequence);
        const std::int64_t at = now_ns();
        if (!send(report)) return;
        timeline.sent(index, sequence, at);
    }
}

// Waits, at most `limit`, until every report sent has arrived.
void wait_arrivals(const Timeline& timeline, std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (timeline.arrived_count() < timeline.sent_count() && SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The first error each phone met, counted by text.
class Errors {
public:
    void add(const std::string& error) {
        std::lock_guard lock(mutex_);
        for (auto& [text, count] : counts_) {
            if (text == error) {
                ++count;
                return;
            }
        }
        counts_.emplace_back(error, 1);
    }
    void print(const char* what) {
        std::lock_guard lock(mutex_);
        for (const auto& [text, count] : counts_) std::printf("  %s: %d x %s\n", what, count, text.c_str());
    }
    // "; 3 x <error>, ..." for a note; empty without errors.
    std::string text() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& [error, count] : counts_) out += (out.empty() ? "; " : ", ") + std::to_string(count) + " x " + error;
        return out;
    }
    int total() {
        std::lock_guard lock(mutex_);
        int sum = 0;
        for (const auto& entry : counts_) sum += entry.second;
        return sum;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, int>> counts_;
};

// ---- the floor: a bare TLS server on the same certificate and library settings, on
// loopback. Each connection completes TLS, then echoes every byte it reads, and answers
// the peer's close notification. With a timeline, each report frame it reads is stamped
// there (read_at) and handed, as the link hands its reports, to a thread blocked on an
// input channel of its own, which stamps its arrival: the floor of a link whose reports
// end on another thread.
// The link's own exchange, answered from canned replies: what a server costs that does the
// link's round trips and nothing else (no JSON read, no proof checked, no registry, no
// session): hello -> host hello, MAC -> host status, the phone's close frame -> the close
// notification.
struct CannedExchange {
    std::vector<std::uint8_t> host_hello;   // whole frames
    std::vector<std::uint8_t> host_status;
};

class BareTlsServer {
public:
    BareTlsServer(asio::ssl::context& tls, int threads, Timeline* timeline, const CannedExchange* exchange = nullptr)
        : tls_(tls), timeline_(timeline), exchange_(exchange), io_(threads),
          acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        if (timeline_ != nullptr) {
            auto channel = make_input_channel();
            handoff_ = std::move(channel.sender);
            drainer_ = std::jthread([this, receiver = std::move(channel.receiver)](std::stop_token stop) mutable {
                drain_stamps(receiver, stop, [this](Stamp stamp, std::int64_t at) { timeline_->arrived(stamp, at); });
            });
        }
        asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { run_floor_io(io_); });
        }
    }
    ~BareTlsServer() {
        io_.stop();
        for (auto& thread : threads_) thread.join();
        if (drainer_.joinable()) {
            drainer_.request_stop();
            drainer_.join();
        }
    }

    // The thread that takes the handed-off reports (none without a timeline).
    [[nodiscard]] std::optional<pthread_t> drainer_handle() {
        if (!drainer_.joinable()) return std::nullopt;
        return drainer_.native_handle();
    }

    [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    [[nodiscard]] std::vector<pthread_t> handles() {
        std::vector<pthread_t> out;
        for (auto& thread : threads_) out.push_back(thread.native_handle());
        return out;
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), no_throw);
            if (ec) co_return;
            std::error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            auto executor = socket.get_executor();
            asio::co_spawn(executor, serve(asio::ssl::stream<asio::ip::tcp::socket>(std::move(socket), tls_)),
                           asio::detached);
        }
    }

    asio::awaitable<void> serve(asio::ssl::stream<asio::ip::tcp::socket> stream) {
        auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, no_throw);
        if (handshake_error) co_return;
        if (exchange_ != nullptr) {
            co_await answer_exchange(stream);
            co_return;
        }
        std::array<std::uint8_t, 4096> buffer{};
        FrameReadState frames;
        const auto gate = new_session_input(++connections_);
        for (;;) {
            auto [read_error, n] = co_await stream.async_read_some(asio::buffer(buffer), no_throw);
            if (read_error) break;
            const std::int64_t at = now_ns();
            std::span<const std::uint8_t> bytes(buffer.data(), n);
            while (!bytes.empty()) {
                std::optional<Frame> frame;
                bytes = bytes.subspan(frames.feed(bytes, frame));
                if (!frame || timeline_ == nullptr || frame->kind != report_frame_kind) continue;
                if (auto stamp = read_stamp(frame->payload)) timeline_->read_at(*stamp, at);
                InputMessage message{InputMessage::Report{std::move(frame->payload), gate}};
                (void)handoff_.try_send(std::move(message), session_input_limit);
            }
            auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(buffer.data(), n), no_throw);
            (void)written;
            if (write_error) break;
        }
        auto [shutdown_error] = co_await stream.async_shutdown(no_throw);
        (void)shutdown_error;
    }

    // Reads one frame after another; each of the first two is answered with its canned
    // reply, the third (the phone's close) ends the connection in order.
    asio::awaitable<void> answer_exchange(asio::ssl::stream<asio::ip::tcp::socket>& stream) {
        FrameReadState frames;
        for (const std::vector<std::uint8_t>* reply : {&exchange_->host_hello, &exchange_->host_status}) {
            if (!co_await read_frame(stream, frames)) co_return;
            auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(*reply), no_throw);
            (void)written;
            if (write_error) co_return;
        }
        if (!co_await read_frame(stream, frames)) co_return;
        auto [shutdown_error] = co_await stream.async_shutdown(no_throw);
        (void)shutdown_error;
    }

    asio::ssl::context& tls_;
    Timeline* timeline_;
    const CannedExchange* exchange_;
    InputSender handoff_;
    std::jthread drainer_;
    std::atomic<std::uint64_t> connections_{0};
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

// ---- the server under load

class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirevo-load-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::uint16_t free_port(bool tcp) {
    asio::io_context io;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    if (tcp) return asio::ip::tcp::acceptor(io, asio::ip::tcp::endpoint(loopback, 0)).local_endpoint().port();
    return asio::ip::udp::socket(io, asio::ip::udp::endpoint(loopback, 0)).local_endpoint().port();
}

Phone bench_phone(int index) {
    Phone phone;
    char id[33];
    std::snprintf(id, sizeof id, "%032x", 0xbe4c0000u + static_cast<unsigned>(index));
    phone.id = id;
    phone.name = "Load phone " + std::to_string(index);
    phone.model = "Load model";
    phone.token = random_hex_token();
    phone.paired_at = 1'700'000'000;
    phone.last_seen = 1'700'000'000;
    return phone;
}

// The registry's file as the disk writes it, or with each of its two flushes slowed by a
// set time: the slow disk of the disturbance phases.
struct SwitchableFileWriter final : SealedFileWriter {
    std::atomic<int> each_flush_ms{0};
    std::expected<void, std::string> replace(const std::filesystem::path& path, std::string_view bytes) override {
        if (const int ms = each_flush_ms.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2 * ms));
        return replace_sealed_file(path, bytes);
    }
};

// Registry phones beyond the stream's, which the disturbance phases use: 0 changes its
// Bluetooth name, 1 sends motion datagrams, 2 is forgotten, 3 connects during the storm.
constexpr int disturber_phones = 4;

// The Server with its run task on loopback, its io threads, the phones of the registry
// and the thread that drains the input channel into a Timeline.
class LinkUnderLoad {
public:
    static std::unique_ptr<LinkUnderLoad> start(const Options& options, std::string& error) {
        auto link = std::unique_ptr<LinkUnderLoad>(new LinkUnderLoad());
        if (link->data_.path().empty() || link->keys_.path().empty()) {
            error = "no temporary folder";
            return nullptr;
        }
        link->stream_phones_ = options.phones;
        // The stream's phones, then those that disturb it (disturber_phones).
        for (int i = 0; i < options.phones + disturber_phones; ++i) link->phones_.push_back(bench_phone(i));

        ServerConfig config;
        config.pc_name = "Load bench";
        config.version = "0.0.0";
        config.bt_name = "load-bench";
        config.tcp_port = free_port(true);
        config.udp_port = free_port(false);
        // The registry's writes run off the io threads, as the program's blocking pool runs
        // them; their thread counts as the server's all the same.
        config.run_saves = saves_runner(link->saves_io_.get_executor());
        link->saves_thread_ = std::thread([io = &link->saves_io_] { run_link_io(*io); });
        auto channel = make_input_channel();
        link->input_ = std::move(channel.receiver);
        auto sealer = platform::system_sealer(link->keys_.path() / "seal.key");
        PhoneStore store{link->data_.path(), link->phones_, sealer};
        store.writer = link->writer_;
        auto created = create_server(std::move(config), std::move(store), std::move(channel.sender),
                                     platform::system_clock());
        if (!created) {
            error = "create_server: " + created.error();
            return nullptr;
        }
        link->server_ = std::move(*created);
        {
            auto state = link->server_->state.lock();
            if (auto saved = save_phones(state->store); !saved) {
                error = "save_phones: " + saved.error();
                return nullptr;
            }
        }
        link->drainer_ = std::jthread([raw = link.get()](std::stop_token stop) { raw->drain(stop); });

        RunTaskOptions run;
        run.bind_address = "127.0.0.1";
        // ios_[0] is the runtime, which runs the run task; unless shared, ios_[1..] are the
        // link threads' io_contexts, one thread each, which run the connections in turn.
        const int runtime_threads = options.shared ? options.io_threads : 2;
        link->ios_.push_back(std::make_unique<asio::io_context>(runtime_threads));
        if (!options.shared) {
            for (int i = 0; i < options.io_threads; ++i) link->ios_.push_back(std::make_unique<asio::io_context>(1));
        }
        for (auto& io : link->ios_) link->work_.push_back(asio::make_work_guard(*io));
        if (!options.shared) {
            run.session_executor = [ios = &link->ios_, next = std::size_t{0}]() mutable {
                return asio::any_io_executor((*ios)[1 + next++ % (ios->size() - 1)]->get_executor());
            };
        }
        asio::co_spawn(link->ios_[0]->get_executor(), run_server_task(link->server_, std::move(run)), asio::detached);
        for (int i = 0; i < runtime_threads; ++i) {
            link->io_threads_.emplace_back([io = link->ios_[0].get()] { run_link_io(*io); });
        }
        for (std::size_t i = 1; i < link->ios_.size(); ++i) {
            link->io_threads_.emplace_back([io = link->ios_[i].get()] { run_link_io(*io); });
        }

        const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
        while (!link->server_->listening.load() && SteadyClock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!link->server_->listening.load()) {
            error = "the server did not start listening on 127.0.0.1";
            return nullptr;
        }
        return link;
    }

    ~LinkUnderLoad() {
        stop();
        saves_work_.reset();
        if (saves_thread_.joinable()) saves_thread_.join();
    }

    [[nodiscard]] Server& server() { return *server_; }
    [[nodiscard]] const Phone& phone(int index) const { return phones_[static_cast<std::size_t>(index)]; }
    // The index of disturbing phone `k` (0 to disturber_phones - 1), after the stream's.
    [[nodiscard]] int disturber(int k) const { return stream_phones_ + k; }
    // The io threads and the thread of the last-seen saves: the server's CPU.
    [[nodiscard]] std::vector<pthread_t> io_handles() {
        std::vector<pthread_t> out;
        for (auto& thread : io_threads_) out.push_back(thread.native_handle());
        if (saves_thread_.joinable()) out.push_back(saves_thread_.native_handle());
        return out;
    }
    [[nodiscard]] pthread_t drainer_handle() { return drainer_.native_handle(); }
    // Where the drainer puts reports from now on (none: counted only).
    void record_into(Timeline* timeline) { timeline_.store(timeline); }
    [[nodiscard]] std::uint64_t sessions_ended() const { return sessions_ended_.load(); }
    [[nodiscard]] std::uint64_t motions() const { return motions_.load(); }
    // The session numbers of the stream's phones (the first `phones` of the registry) now.
    [[nodiscard]] std::vector<std::uint64_t> stream_sessions(int phones) {
        std::vector<std::uint64_t> numbers;
        auto state = server_->state.lock();
        for (int i = 0; i < phones; ++i) {
            const auto found = state->sessions.find(phone(i).id);
            if (found != state->sessions.end()) numbers.push_back(found->second.number);
        }
        return numbers;
    }
    // How many of these sessions have ended so far.
    [[nodiscard]] std::size_t ended_of(const std::vector<std::uint64_t>& numbers) {
        std::lock_guard lock(ended_mutex_);
        return static_cast<std::size_t>(std::ranges::count_if(
            numbers, [&](std::uint64_t n) { return std::ranges::find(ended_numbers_, n) != ended_numbers_.end(); }));
    }
    // Every flush of the registry's file from now on takes this long (0: the disk's own).
    void slow_flushes(std::chrono::milliseconds each) { writer_->each_flush_ms.store(static_cast<int>(each.count())); }

    // Phone `index`'s options, connecting to `port` (a floor's) instead of the link's when given.
    test::PhoneOptions phone_options(int index, std::uint16_t port = 0) const {
        test::PhoneOptions options;
        options.port = port != 0 ? port : server_->config.tcp_port;
        options.pin = server_->fingerprint_hex;
        options.id = phone(index).id;
        options.token = phone(index).token;
        options.name = phone(index).name;
        options.model = phone(index).model;
        options.bind_address = phone_address(index);
        return options;
    }

    // Ends every session and pending handshake as the program's quit does, lets the
    // connection tasks end, then stops the runtime and the drainer.
    void stop() {
        if (!server_) return;
        if (!ios_.empty()) {
            {
                auto state = server_->state.lock();
                state->closed = true;
                for (const std::string& id : collect_session_ids(state->sessions)) {
                    close_phone_session(*server_, *state, id, CloseCode::Other, "quit");
                }
                cancel_pending_sas(*server_, *state);
                for (PendingConnection& entry : state->pending) (void)entry.evict.send(Evicted{});
                state->pending.clear();
            }
            const auto deadline = SteadyClock::now() + std::chrono::seconds(6);
            while (server_->live_sockets.load() > 0 && SteadyClock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            work_.clear();
            for (auto& io : ios_) io->stop();
            for (auto& thread : io_threads_) thread.join();
            io_threads_.clear();
            ios_.clear();
        }
        drainer_.request_stop();
        if (drainer_.joinable()) drainer_.join();
        server_.reset();  // writes the saves still queued
    }

private:
    LinkUnderLoad() = default;

    void drain(std::stop_token stop) {
        drain_stamps(
            input_, stop,
            [this](Stamp stamp, std::int64_t at) {
                if (Timeline* timeline = timeline_.load(); timeline != nullptr) timeline->arrived(stamp, at);
            },
            [this](const InputMessage& message) {
                if (const auto* ended = std::get_if<InputMessage::SessionEnded>(&message.value)) {
                    sessions_ended_.fetch_add(1);
                    std::lock_guard lock(ended_mutex_);
                    ended_numbers_.push_back(ended->session_number);
                }
                if (std::holds_alternative<InputMessage::Motion>(message.value)) motions_.fetch_add(1);
            });
    }

    ScratchFolder data_, keys_;
    // Before the server, so that they outlive it: its saver's jobs run here.
    asio::io_context saves_io_{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> saves_work_{
        asio::make_work_guard(saves_io_)};
    std::thread saves_thread_;
    std::vector<Phone> phones_;
    int stream_phones_ = 0;
    InputReceiver input_;
    std::shared_ptr<Server> server_;
    std::vector<std::unique_ptr<asio::io_context>> ios_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> io_threads_;
    std::atomic<Timeline*> timeline_{nullptr};
    std::atomic<std::uint64_t> sessions_ended_{0};
    std::atomic<std::uint64_t> motions_{0};
    std::mutex ended_mutex_;
    std::vector<std::uint64_t> ended_numbers_;  // every session that ended, by number
    std::shared_ptr<SwitchableFileWriter> writer_ = std::make_shared<SwitchableFileWriter>();
    std::jthread drainer_;
};

// ---- phases

struct CpuMark {
    std::int64_t server = 0, phones = 0, drainer = 0, main = 0, process = 0;
};

struct StreamResult {
    std::uint64_t sent = 0, received = 0, duplicates = 0, out_of_order = 0, foreign = 0;
    int phones_up = 0;
    double seconds = 0;
    double reports_per_second = 0;
    Percentiles one_way;
    Percentiles one_way_at_read;  // the floor stamped at its echo server's read, before the hand-off
    Percentiles round_trip;  // the floor's echo, at the phone
    double server_cpu_ms = 0;
    double other_cpu_ms = 0;  // process minus phones, drainer and main thread
    std::uint64_t sessions_ended = 0;  // while the phones were sending
};

struct HandshakeResult {
    std::uint64_t done = 0;
    double seconds = 0;
    double per_second = 0;
    Percentiles connect;  // one handshake as the phone waits for it
    double server_cpu_ms = 0;
};

std::uint32_t reports_per_phone(const Options& options) {
    return static_cast<std::uint32_t>(static_cast<double>(options.rate) * options.seconds + 0.5);
}

// One stream phase: `connect` brings phone i up (false: it sits the phase out), `send`
// writes one report, `close` ends it. Server CPU comes from `server_threads`.
StreamResult run_stream(const Options& options, Timeline& timeline, std::vector<pthread_t> server_threads,
                        std::optional<pthread_t> drainer, Errors& errors,
                        const std::function<std::uint64_t()>& sessions_ended,
                        const std::function<test::PhoneOptions(int)>& phone_options,
                        const std::function<std::expected<void, std::string>(TestPhone&)>& connect,
                        const std::function<bool(TestPhone&, int, std::span<const std::uint8_t>)>& send,
                        const std::function<void(TestPhone&)>& close,
                        const std::function<void()>& on_start = {}, const std::function<void()>& on_end = {}) {
    const std::uint32_t count = reports_per_phone(options);
    std::vector<std::unique_ptr<TestPhone>> phones;
    for (int i = 0; i < options.phones; ++i) phones.push_back(std::make_unique<TestPhone>(phone_options(i)));
    std::vector<char> up(static_cast<std::size_t>(options.phones), 0);
    std::atomic<std::int64_t> start_ns{0};
    // One phone connects at a time: more than 8 handshakes at once would have the
    // admission rule evict the oldest ones, which is not what this phase measures.
    std::mutex connecting;

    Crew crew(options.phones,
              {.setup =
                   [&](int i) {
                       std::lock_guard lock(connecting);
                       auto connected = connect(*phones[static_cast<std::size_t>(i)]);
                       if (connected) {
                           up[static_cast<std::size_t>(i)] = 1;
                       } else {
                           errors.add("connect: " + connected.error());
                       }
                   },
               .work =
                   [&](int i) {
                       if (!up[static_cast<std::size_t>(i)]) return;
                       TestPhone& phone = *phones[static_cast<std::size_t>(i)];
                       paced_sends(i, options, start_ns.load(), count, timeline,
                                   [&](std::span<const std::uint8_t> report) { return send(phone, i, report); });
                   },
               .teardown = [&](int i) { close(*phones[static_cast<std::size_t>(i)]); }});

    auto mark = [&] {
        CpuMark m;
        m.server = threads_cpu_ns(server_threads);
        m.phones = threads_cpu_ns(crew.handles());
        m.drainer = drainer ? thread_cpu_ns(*drainer) : 0;
        m.main = cpu_clock_ns(CLOCK_THREAD_CPUTIME_ID);
        m.process = cpu_clock_ns(CLOCK_PROCESS_CPUTIME_ID);
        return m;
    };
    StreamResult result;
    for (char u : up) result.phones_up += u;
    const CpuMark before = mark();
    const std::uint64_t ended_before = sessions_ended();
    if (on_start) on_start();
    start_ns.store(now_ns() + 5'000'000);  // everyone's first report 5 ms from now
    crew.release();
    crew.wait_done();
    if (on_end) on_end();
    wait_arrivals(timeline, std::chrono::seconds(5));
    const CpuMark after = mark();
    result.sessions_ended = sessions_ended() - ended_before;
    crew.finish();

    result.sent = timeline.sent_count();
    result.received = timeline.arrived_count();
    result.duplicates = timeline.duplicates();
    result.out_of_order = timeline.out_of_order();
    result.foreign = timeline.foreign();
    const std::int64_t end = std::max(timeline.last_arrival(), start_ns.load() + 1);
    result.seconds = static_cast<double>(end - start_ns.load()) / 1e9;
    result.reports_per_second = static_cast<double>(result.received) / result.seconds;
    result.one_way = percentiles(timeline.latencies());
    result.server_cpu_ms = static_cast<double>(after.server - before.server) / 1e6;
    result.other_cpu_ms = static_cast<double>((after.process - before.process) - (after.phones - before.phones) -
                                              (after.drainer - before.drainer) - (after.main - before.main)) /
                          1e6;
    return result;
}

// One handshake phase: every phone repeats `cycle` (true: one handshake completed) until
// the phase's time is up.
HandshakeResult run_handshakes(const Options& options, std::vector<pthread_t> server_threads, Errors& errors,
                               const std::function<test::PhoneOptions(int)>& phone_options,
                               const std::function<std::expected<void, std::string>(TestPhone&)>& cycle) {
    std::vector<std::unique_ptr<TestPhone>> phones;
    for (int i = 0; i < options.phones; ++i) phones.push_back(std::make_unique<TestPhone>(phone_options(i)));
    std::vector<std::vector<std::int64_t>> times(static_cast<std::size_t>(options.phones));
    std::atomic<std::int64_t> end_ns{0};
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::int64_t> last_end{0};

    Crew crew(options.phones,
              {.setup = {},
               .work =
                   [&](int i) {
                       TestPhone& phone = *phones[static_cast<std::size_t>(i)];
                       while (now_ns() < end_ns.load()) {
                           const std::int64_t began = now_ns();
                           auto cycled = cycle(phone);
                           if (cycled) {
                               times[static_cast<std::size_t>(i)].push_back(now_ns() - began);
                               done.fetch_add(1);
                           } else {
                               errors.add(cycled.error());
                               phone.drop();
                               std::this_thread::sleep_for(std::chrono::milliseconds(1));
                           }
                       }
                       std::int64_t finished = now_ns(), seen = last_end.load();
                       while (finished > seen && !last_end.compare_exchange_weak(seen, finished)) {
                       }
                   },
               .teardown = [&](int i) { phones[static_cast<std::size_t>(i)]->drop(); }});

    const std::int64_t server_before = threads_cpu_ns(server_threads);
    const std::int64_t began = now_ns();
    end_ns.store(began + static_cast<std::int64_t>(options.handshake_seconds * 1e9));
    crew.release();
    crew.wait_done();
    const std::int64_t server_after = threads_cpu_ns(server_threads);
    crew.finish();

    HandshakeResult result;
    result.done = done.load();
    result.seconds = static_cast<double>(std::max(last_end.load(), began + 1) - began) / 1e9;
    result.per_second = static_cast<double>(result.done) / result.seconds;
    std::vector<std::int64_t> all;
    for (const auto& list : times) all.insert(all.end(), list.begin(), list.end());
    result.connect = percentiles(std::move(all));
    result.server_cpu_ms = static_cast<double>(server_after - server_before) / 1e6;
    return result;
}

// The input channel's hand-off alone, for reading the link's latency against: one thread
// sends stamped reports at the phones' combined pace, for at most 2 s, and a thread
// blocked on the channel stamps them as they arrive.
Percentiles channel_handoff(const Options& options) {
    auto channel = make_input_channel();
    const auto gate = new_session_input(1);
    const double seconds = std::min(options.seconds, 2.0);
    const auto per_phone = static_cast<std::uint32_t>(static_cast<double>(options.rate) * seconds + 0.5);
    Timeline timeline(options.phones, per_phone);
    std::jthread receiver([&timeline, receiving = std::move(channel.receiver)](std::stop_token stop) mutable {
        drain_stamps(receiving, stop, [&timeline](Stamp stamp, std::int64_t at) { timeline.arrived(stamp, at); });
    });
    const std::int64_t period = 1'000'000'000LL / (static_cast<std::int64_t>(options.rate) * options.phones);
    const std::int64_t start = now_ns() + 5'000'000;
    const std::uint64_t total = static_cast<std::uint64_t>(per_phone) * static_cast<std::uint64_t>(options.phones);
    for (std::uint64_t k = 0; k < total; ++k) {
        const std::int64_t wait = start + period * static_cast<std::int64_t>(k) - now_ns();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        const int phone = static_cast<int>(k % static_cast<std::uint64_t>(options.phones));
        const auto sequence = static_cast<std::uint32_t>(k / static_cast<std::uint64_t>(options.phones));
        const auto report = stamped_report(static_cast<std::uint16_t>(phone), sequence);
        const std::int64_t at = now_ns();
        InputMessage message{InputMessage::Report{std::vector<std::uint8_t>(report.begin(), report.end()), gate}};
        if (!channel.sender.try_send(std::move(message), session_input_limit)) continue;
        timeline.sent(phone, sequence, at);
    }
    wait_arrivals(timeline, std::chrono::seconds(2));
    receiver.request_stop();
    receiver.join();
    return percentiles(timeline.latencies());
}

// ---- printing

double ratio(double value, double floor) { return floor > 0 ? value / floor : 0; }

void print_row(const char* name, double link, double floor, const char* unit, const char* goal = "",
               const char* verdict = "") {
    std::printf("  %-34s %12.2f %12.2f %8.2fx  %-8s %-22s %s\n", name, link, floor, ratio(link, floor), unit, goal,
                verdict);
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

bool parse_number(std::string_view text, double& out) {
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h") return false;
        if (flag == "--disturbances") {
            options.disturbances = true;
            continue;
        }
        if (flag == "--sweep") {
            options.sweep = true;
            continue;
        }
        if (flag == "--shared") {
            options.shared = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        if (flag == "--handshakes-only") {
            const std::string_view side = argv[++i];
            if (side == "link") {
                options.only = Options::Only::LinkHandshakes;
            } else if (side == "floor") {
                options.only = Options::Only::FloorHandshakes;
            } else if (side == "exchanges") {
                options.only = Options::Only::ExchangeHandshakes;
            } else {
                return false;
            }
            continue;
        }
        double value = 0;
        if (!parse_number(argv[++i], value)) return false;
        if (flag == "--phones" && value >= 1 && value <= 1000) {
            options.phones = static_cast<int>(value);
        } else if (flag == "--rate" && value >= 1 && value <= 100'000) {
            options.rate = static_cast<int>(value);
        } else if (flag == "--seconds" && value >= 0.1 && value <= 600) {
            options.seconds = value;
        } else if (flag == "--handshake-seconds" && value >= 0.1 && value <= 600) {
            options.handshake_seconds = value;
        } else if (flag == "--io-threads" && value >= 1 && value <= 64) {
            options.io_threads = static_cast<int>(value);
        } else {
            return false;
        }
    }
    return true;
}

// The floor's stream: a report frame written, its echo read back, on a bare TLS echo
// server of the link's certificate and settings.
StreamResult floor_stream_phase(const Options& options, LinkUnderLoad& link, Errors& floor_errors) {
    asio::ssl::context& tls = *link.server().tls_config;
    const std::uint32_t per_phone = reports_per_phone(options);
    Timeline floor_timeline(options.phones, per_phone);
    std::vector<std::vector<std::int64_t>> round_trips(static_cast<std::size_t>(options.phones));
    StreamResult floor_stream;
    BareTlsServer echo(tls, options.io_threads, &floor_timeline);
    const std::uint16_t floor_port = echo.port();
    floor_stream = run_stream(
        options, floor_timeline, echo.handles(), echo.drainer_handle(), floor_errors, [] { return std::uint64_t{0}; },
        [&](int i) {
            auto o = link.phone_options(i);
            o.port = floor_port;
            return o;
        },
        [](TestPhone& phone) { return phone.connect(); },
        [&](TestPhone& phone, int i, std::span<const std::uint8_t> report) {
            const std::int64_t began = now_ns();
            if (!phone.send_frame(report_frame_kind, report)) return false;
            if (!phone.read_frame()) return false;
            round_trips[static_cast<std::size_t>(i)].push_back(now_ns() - began);
            return true;
        },
        [](TestPhone& phone) { phone.close(Millis(1000)); });
    std::vector<std::int64_t> all;
    for (const auto& list : round_trips) all.insert(all.end(), list.begin(), list.end());
    floor_stream.round_trip = percentiles(std::move(all));
    floor_stream.one_way_at_read = percentiles(floor_timeline.read_latencies());
    return floor_stream;
}

// The link's stream: paired phones in session, reports into the input channel.
StreamResult link_stream_phase(const Options& options, LinkUnderLoad& link, Errors& link_errors,
                               const std::function<void()>& on_start = {}, const std::function<void()>& on_end = {},
                               std::int64_t* longest_gap = nullptr) {
    const std::uint32_t per_phone = reports_per_phone(options);
    Timeline link_timeline(options.phones, per_phone);
    link.record_into(&link_timeline);
    const StreamResult link_stream = run_stream(
        options, link_timeline, link.io_handles(), link.drainer_handle(), link_errors,
        [&] { return link.sessions_ended(); }, [&](int i) { return link.phone_options(i); },
        [](TestPhone& phone) -> std::expected<void, std::string> {
            auto session = phone.connect_paired();
            if (!session) return std::unexpected(session.error());
            return {};
        },
        [](TestPhone& phone, int, std::span<const std::uint8_t> report) {
            return phone.send_report(report).has_value();
        },
        [](TestPhone& phone) {
            (void)phone.send_close();
            (void)phone.wait_closed(Millis(2000));
            phone.close(Millis(1000));
        },
        on_start, on_end);
    link.record_into(nullptr);
    if (longest_gap != nullptr) *longest_gap = link_timeline.longest_arrival_gap();
    return link_stream;
}

// Whether a stream kept up with its offered load: (nearly) every report delivered, and
// its median not made of queueing.
bool kept_up(const StreamResult& stream, const Options& options) {
    const double offered = static_cast<double>(options.phones) * options.rate;
    return stream.received >= stream.sent && stream.sent > 0 &&
           stream.reports_per_second >= 0.98 * offered && stream.one_way.p50_us < 1000.0;
}

// The threads that serve the link, for the figures' headings.
std::string link_shape(const Options& options) {
    const int t = options.io_threads;
    if (options.shared) return std::to_string(t) + " server io thread" + (t == 1 ? "" : "s") + " on one io_context";
    return std::to_string(t) + " link thread" + (t == 1 ? "" : "s") + " (each attached session pinned to one), the accept"
           " loop and every handshake on a runtime of 2 threads";
}

// The stream phases at 8, 16, 32, 64 and 128 phones, link and floor side by side.
int sweep(Options options) {
    std::printf("Phone link against its floor as the phones grow: %d reports/s each for %.1f s per step,"
                " %s; the floor on %d thread%s\n\n",
                options.rate, options.seconds, link_shape(options).c_str(), options.io_threads,
                options.io_threads == 1 ? "" : "s");
    std::printf("  %6s %10s | %10s %10s %10s %5s | %10s %10s %10s %5s | %6s | %10s %6s\n", "phones", "offered",
                "link 1/s", "p50 us", "p99 us", "up", "floor 1/s", "p50 us", "p99 us", "up", "p50 x", "at read us",
                "p50 x");
    std::optional<int> link_saturates;
    std::optional<int> floor_saturates;
    for (const int phones : {8, 16, 32, 64, 128}) {
        options.phones = phones;
        std::string error;
        auto link = LinkUnderLoad::start(options, error);
        if (!link) {
            std::fprintf(stderr, "bench_link_load: %s\n", error.c_str());
            return 1;
        }
        Errors floor_errors;
        const StreamResult floor = floor_stream_phase(options, *link, floor_errors);
        Errors link_errors;
        const StreamResult linked = link_stream_phase(options, *link, link_errors);
        link->stop();
        const bool link_up = kept_up(linked, options) && link_errors.total() == 0 && linked.sessions_ended == 0;
        const bool floor_up = kept_up(floor, options) && floor_errors.total() == 0;
        if (!link_up && !link_saturates) link_saturates = phones;
        if (!floor_up && !floor_saturates) floor_saturates = phones;
        std::printf("  %6d %10.0f | %10.0f %10.1f %10.1f %5s | %10.0f %10.1f %10.1f %5s | %6.2f | %10.1f %6.2f\n",
                    phones, static_cast<double>(phones) * options.rate, linked.reports_per_second,
                    linked.one_way.p50_us, linked.one_way.p99_us, link_up ? "yes" : "NO", floor.reports_per_second,
                    floor.one_way.p50_us, floor.one_way.p99_us, floor_up ? "yes" : "NO",
                    ratio(linked.one_way.p50_us, floor.one_way.p50_us), floor.one_way_at_read.p50_us,
                    ratio(linked.one_way.p50_us, floor.one_way_at_read.p50_us));
        floor_errors.print("floor stream error");
        link_errors.print("link stream error");
    }
    const auto where = [](const std::optional<int>& at) {
        return at ? "falls behind at " + std::to_string(*at) + " phones" : std::string("keeps up to 128 phones");
    };
    std::printf("\n  link: %s; floor: %s (kept up: at least 98%% of the offered reports/s delivered, nothing"
                " dropped, p50 under 1 ms). The floor's p50 is taken after the hand-off to a thread on its own input"
                " channel; \"at read\" is the old stamp, at the echo server's read\n",
                where(link_saturates).c_str(), where(floor_saturates).c_str());
    return 0;
}

// The floor's handshakes: TLS, then the orderly close, on a bare TLS server of `threads`
// threads with the link's certificate and settings.
HandshakeResult floor_handshake_phase(const Options& options, LinkUnderLoad& link, int threads, Errors& errors) {
    BareTlsServer bare(*link.server().tls_config, threads, nullptr);
    const std::uint16_t port = bare.port();
    return run_handshakes(
        options, bare.handles(), errors,
        [&](int i) { return link.phone_options(i, port); },
        [](TestPhone& phone) -> std::expected<void, std::string> {
            if (auto connected = phone.connect(); !connected) return connected;
            phone.close(Millis(1000));
            return {};
        });
}

// A paired phone's whole way into its session, then the phone's close and the orderly end
// of the connection.
std::expected<void, std::string> paired_cycle(TestPhone& phone) {
    auto session = phone.connect_paired();
    if (!session) return std::unexpected(session.error());
    if (auto sent = phone.send_close(); !sent) return std::unexpected("close: " + sent.error());
    if (auto closed = phone.wait_closed(Millis(2000)); !closed) return std::unexpected("close: " + closed.error());
    phone.close(Millis(1000));
    return {};
}

// The link's handshakes.
HandshakeResult link_handshake_phase(const Options& options, LinkUnderLoad& link, Errors& errors) {
    return run_handshakes(
        options, link.io_handles(), errors, [&](int i) { return link.phone_options(i); }, paired_cycle);
}

// The same phones' cycle against bare TLS that answers the link's exchange from canned
// replies (CannedExchange), on one thread: the cost of the round trips themselves.
HandshakeResult exchange_handshake_phase(const Options& options, LinkUnderLoad& link, Errors& errors) {
    Server& server = link.server();
    const std::string nonce(64, 'a');
    const std::string hello = host_hello_payload(nonce, server.host_id, false);
    const std::string status = host_status_payload(server, feature_list(nullptr, false, false));
    const auto bytes = [](const std::string& text) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    const CannedExchange exchange{encode_frame(static_cast<std::uint8_t>(HandshakeKind::HostHello), bytes(hello)).value(),
                                  encode_frame(kind_byte(SessionKind::HostStatus), bytes(status)).value()};
    BareTlsServer bare(*server.tls_config, 1, nullptr, &exchange);
    const std::uint16_t port = bare.port();
    return run_handshakes(
        options, bare.handles(), errors,
        [&](int i) { return link.phone_options(i, port); },
        paired_cycle);
}

// One side's handshake phase alone, for a profiler that counts that side's instructions.
int run_handshakes_only(const Options& options) {
    std::string error;
    auto link = LinkUnderLoad::start(options, error);
    if (!link) {
        std::fprintf(stderr, "bench_link_load: %s\n", error.c_str());
        return 1;
    }
    const bool of_link = options.only == Options::Only::LinkHandshakes;
    const bool exchanges = options.only == Options::Only::ExchangeHandshakes;
    Errors errors;
    const HandshakeResult result = of_link     ? link_handshake_phase(options, *link, errors)
                                   : exchanges ? exchange_handshake_phase(options, *link, errors)
                                               : floor_handshake_phase(options, *link, 1, errors);
    link->stop();
    const double per_handshake = result.done > 0 ? result.server_cpu_ms / static_cast<double>(result.done) : 0.0;
    const std::string shape = of_link ? link_shape(options) : "1 server io thread";
    std::printf("%s handshakes alone: %d phones for %.1f s, %s (io threads run %s)\n",
                of_link ? "Link" : exchanges ? "Bare TLS with the link's exchanges," : "Bare TLS", options.phones,
                options.handshake_seconds, shape.c_str(), of_link ? "run_link_io" : "run_floor_io");
    std::printf("  handshakes %llu in %.2f s; server CPU %.1f ms, %.3f ms per handshake; connect-to-close p50 %.2f ms,"
                " p99 %.2f ms\n",
                (unsigned long long)result.done, result.seconds, result.server_cpu_ms, per_handshake,
                result.connect.p50_us / 1000.0, result.connect.p99_us / 1000.0);
    errors.print(of_link ? "link handshake error" : "floor handshake error");
    return 0;
}

// ---- disturbance phases: the stream phase again while something else happens, each beside
// the undisturbed stream of the same run. The others' figures are the stream phones'; the
// disturbers are phones of their own (disturber_phones) or raw clients. Bare connects and
// malformed frames come from a child process, so that the descriptors counted are the
// server's and the stream phones' only.

// The process's open descriptors, sampled every 2 ms while it lives; the peak.
class DescriptorPeak {
public:
    DescriptorPeak()
        : sampler_([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  std::size_t open = 0;
                  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
                  std::size_t seen = peak_.load();
                  while (open > seen && !peak_.compare_exchange_weak(seen, open)) {
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    [[nodiscard]] std::size_t peak() const { return peak_.load(); }

private:
    std::atomic<std::size_t> peak_{0};
    std::jthread sampler_;
};

std::size_t soft_descriptor_limit() {
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<std::size_t>(limit.rlim_cur) : 0;
}

// 127.5.0.1 to 127.5.0.20: the strangers' addresses.
std::string stranger_address(int i) { return "127.5.0." + std::to_string(i % 20 + 1); }

// A raw TCP connection from `from` to the link's port; -1 when it could not be made.
int raw_connect(const std::string& from, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs `body` in a child process (raw sockets only, so that its descriptors are not the
// server's); waits for it.
class ChildStorm {
public:
    explicit ChildStorm(const std::function<void()>& body) {
        pid_ = ::fork();
        if (pid_ == 0) {
            body();
            ::_exit(0);
        }
    }
    ~ChildStorm() { wait(); }
    void wait() {
        if (pid_ <= 0) return;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

struct DisturbedResult {
    StreamResult stream;
    std::size_t others_ended = 0;  // stream phones' sessions that ended while they sent
    std::int64_t longest_gap_ns = 0;
    std::size_t peak_descriptors = 0;
    std::string note;  // what the disturbance itself counted
};

// One stream phase with `disturb` running on threads of its own from the stream's start to
// its end; it returns its note when asked to stop.
DisturbedResult disturbed_phase(const Options& options, LinkUnderLoad& link, Errors& errors,
                                const std::function<std::string(std::stop_token)>& disturb) {
    DisturbedResult result;
    std::jthread disturber;
    std::optional<DescriptorPeak> peak;
    std::string note;
    std::vector<std::uint64_t> others;
    result.stream = link_stream_phase(
        options, link, errors,
        [&] {
            peak.emplace();
            others = link.stream_sessions(options.phones);
            if (disturb) disturber = std::jthread([&](std::stop_token stop) { note = disturb(stop); });
        },
        [&] {
            result.others_ended = link.ended_of(others);
            if (disturber.joinable()) {
                disturber.request_stop();
                disturber.join();
            }
            result.peak_descriptors = peak ? peak->peak() : 0;
            peak.reset();
        },
        &result.longest_gap_ns);
    result.note = note;
    return result;
}

// Runs `work` on `threads` threads until `stop`.
void on_threads(int threads, std::stop_token stop, const std::function<void(int, std::stop_token)>& work) {
    std::vector<std::jthread> crew;
    for (int i = 0; i < threads; ++i) crew.emplace_back([&, i] { work(i, stop); });
}

void sleep_until_ns(std::int64_t at) {
    while (now_ns() < at) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// A new phone paired by the QR code of a window opened for it; whether it got its session.
bool pair_new_phone(LinkUnderLoad& link, const std::string& from, std::string* why = nullptr) {
    Server& server = link.server();
    open_pairing_window(server, WindowOpener::User);
    std::array<std::uint8_t, 16> secret{};
    secret = server.state.lock()->window.secret;
    test::PhoneOptions options = link.phone_options(0);
    options.id.clear();
    options.token.clear();
    options.name = "Pairing";
    options.bind_address = from;
    TestPhone phone(options);
    const auto paired = phone.connect_and_pair_qr(secret, Millis(5000));
    (void)phone.send_close();
    phone.close(Millis(1000));
    if (!paired && why != nullptr) *why = paired.error();
    return paired.has_value();
}

std::string disturb_qr_pairings(LinkUnderLoad& link, std::stop_token stop) {
    link.slow_flushes(std::chrono::milliseconds(50));
    int paired = 0, failed = 0;
    for (std::int64_t next = now_ns(); !stop.stop_requested(); next += 1'000'000'000) {
        (pair_new_phone(link, "127.4.0.1") ? paired : failed)++;
        while (!stop.stop_requested() && now_ns() < next + 1'000'000'000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    link.slow_flushes(std::chrono::milliseconds(0));
    return std::to_string(paired) + " paired, " + std::to_string(failed) + " failed";
}

std::string disturb_bluetooth_names(LinkUnderLoad& link, std::stop_token stop) {
    link.slow_flushes(std::chrono::milliseconds(50));
    TestPhone phone(link.phone_options(link.disturber(0)));
    if (!phone.connect_paired()) return "the Bluetooth phone did not connect";
    int sent = 0;
    for (std::int64_t next = now_ns(); !stop.stop_requested(); next += 10'000'000) {
        sleep_until_ns(next);
        if (!phone.send_bluetooth_status({{"linked", true}, {"name", "Phone " + std::to_string(sent)}})) break;
        ++sent;
    }
    (void)phone.send_close();
    phone.close(Millis(1000));
    link.slow_flushes(std::chrono::milliseconds(0));
    return std::to_string(sent) + " names sent";
}

std::string disturb_long_hellos(LinkUnderLoad& link, std::stop_token stop) {
    std::atomic<int> refused{0};
    on_threads(4, stop, [&](int i, std::stop_token own) {
        test::PhoneOptions options = link.phone_options(0);
        options.id.clear();
        options.bind_address = stranger_address(i);
        std::vector<std::uint8_t> frame{1, 0xff, 0xff};
        frame.resize(3 + 65535, ' ');
        while (!own.stop_requested()) {
            TestPhone phone(options);
            if (!phone.connect(Millis(2000))) continue;
            (void)phone.send_raw(frame, Millis(1000));
            if (phone.read_refusal(Millis(1000))) refused.fetch_add(1);
            phone.drop();
        }
    });
    return std::to_string(refused.load()) + " long hellos refused";
}

std::string disturb_bare_handshakes(LinkUnderLoad& link, std::stop_token stop) {
    std::atomic<int> done{0};
    on_threads(4, stop, [&](int i, std::stop_token own) {
        test::PhoneOptions options = link.phone_options(0);
        options.id.clear();
        // 250 a second on each of four threads, from 20 addresses in turn.
        for (std::int64_t next = now_ns(), n = i; !own.stop_requested(); next += 4'000'000, n += 4) {
            sleep_until_ns(next);
            options.bind_address = stranger_address(static_cast<int>(n));
            TestPhone phone(options);
            if (phone.connect(Millis(2000))) done.fetch_add(1);
            phone.drop();
        }
    });
    return std::to_string(done.load()) + " bare TLS handshakes";
}

std::string disturb_connect_storm(LinkUnderLoad& link, std::stop_token stop) {
    const std::uint16_t port = link.server().config.tcp_port;
    // 6,000 connects in 3 s that never speak, each kept open until the storm ends.
    ChildStorm storm([port] {
        std::vector<int> open;
        open.reserve(6000);
        const std::int64_t start = now_ns();
        for (int i = 0; i < 6000; ++i) {
            sleep_until_ns(start + static_cast<std::int64_t>(i) * 500'000);
            if (const int fd = raw_connect(stranger_address(i), port); fd >= 0) open.push_back(fd);
        }
        for (int fd : open) ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string why;
    const bool paired = pair_new_phone(link, "127.4.0.2", &why);
    storm.wait();
    (void)stop;
    return std::string("a pairing during the storm ") + (paired ? "succeeded" : "failed: " + why);
}

std::string disturb_forget(LinkUnderLoad& link, std::stop_token stop) {
    link.slow_flushes(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto forgotten = forget_phone(link.server(), link.phone(link.disturber(2)).id);
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    link.slow_flushes(std::chrono::milliseconds(0));
    return forgotten ? "one phone forgotten" : "the forget failed: " + forgotten.error();
}

std::string disturb_replay(LinkUnderLoad& link, std::stop_token stop) {
    test::PhoneOptions options = link.phone_options(link.disturber(1));
    options.motion = true;
    TestPhone phone(options);
    if (!phone.connect_paired()) return "the motion phone did not connect";
    const std::uint64_t before = link.motions();
    const std::vector<test::MotionReport> sample{{0, 1, 1, 0, 0}};
    const auto captured = phone.motion_datagram(5, sample);
    if (!captured || !phone.send_datagram(*captured)) return "no motion datagram";
    for (int i = 0; i < 20000 && !stop.stop_requested(); ++i) (void)phone.send_datagram(*captured);
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::uint64_t reached = link.motions() - before;
    (void)phone.send_close();
    phone.close(Millis(1000));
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
    options.bind_address = "127.6.0.1";
    int failed[3] = {0, 0, 0}, tried[3] = {0, 0, 0};
    Errors why;
    const auto attempt = [&](int when) {
        TestPhone phone(options);
        ++tried[when];
        if (auto session = phone.connect_paired(Millis(5000)); !session) {
            ++failed[when];
            why.add(session.error());
        }
        (void)phone.send_close();
        phone.close(Millis(1000));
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
            std::uint32_t seed = 12345;
            const std::uint8_t malformed[] = {0x16, 0x03, 0x01, 0x00, 0x40, 0x01, 0x00, 0xff, 0xff, 0xde, 0xad};
            for (int round = 0; round < 3000; ++round) {
                if (const int fd = raw_connect(stranger_address(round), tcp); fd >= 0) ::close(fd);
                if (round % 5 == 0) {
                    if (const int fd = raw_connect(stranger_address(round + 1), tcp); fd >= 0) {
                        (void)::send(fd, malformed, sizeof malformed, MSG_NOSIGNAL);
                        ::close(fd);
                    }
                }
                for (int d = 0; d < 67; ++d) {
                    for (auto& byte : junk) byte = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
                    (void)::sendto(datagrams, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                }
            }
            ::close(datagrams);
        });
        storm.wait();
    }
    storming.store(false);
    phone_during.join();
    for (int i = 0; i < 10; ++i) attempt(2);
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    char text[160];
    std::snprintf(text, sizeof text, "genuine phone failed %d of %d before, %d of %d during, %d of %d after", failed[0],
                  tried[0], failed[1], tried[1], failed[2], tried[2]);
    return text + why.text();
}

int run_disturbances(const Options& options) {
    std::string error;
    auto link = LinkUnderLoad::start(options, error);
    if (!link) {
        std::fprintf(stderr, "bench_link_load: %s\n", error.c_str());
        return 1;
    }
    std::printf("Phone link disturbed, on loopback: %d phones x %d reports/s for %.1f s a phase, %s; soft descriptor"
                " limit %zu\n\n",
                options.phones, options.rate, options.seconds, link_shape(options).c_str(), soft_descriptor_limit());
    using Disturb = std::string (*)(LinkUnderLoad&, std::stop_token);
    const struct {
        const char* name;
        Disturb disturb;
    } phases[] = {
        {"undisturbed", nullptr},
        {"(a) QR pairing each second, 50 ms fsync", disturb_qr_pairings},
        {"(b) Bluetooth name each 10 ms, 50 ms fsync", disturb_bluetooth_names},
        {"(c) 4 clients of 65,535-byte hellos", disturb_long_hellos},
        {"(d) 1,000 bare TLS handshakes/s", disturb_bare_handshakes},
        {"(e) 6,000 silent connects in 3 s", disturb_connect_storm},
        {"(f) a forget, 50 ms fsync", disturb_forget},
        {"(g) a datagram replayed 20,000 times", disturb_replay},
        {"storm: connects, bad TLS, datagrams", disturb_storm},
        {"undisturbed again", nullptr},
    };
    std::vector<std::pair<const char*, DisturbedResult>> results;
    Errors errors;
    for (const auto& phase : phases) {
        std::function<std::string(std::stop_token)> disturb;
        if (phase.disturb != nullptr) {
            disturb = [&link, f = phase.disturb](std::stop_token stop) { return f(*link, stop); };
        }
        results.emplace_back(phase.name, disturbed_phase(options, *link, errors, disturb));
    }
    link->stop();

    const DisturbedResult& calm = results.front().second;
    std::printf("  %-42s %9s %9s %9s %9s %8s %6s %6s %5s\n", "phase", "p50 us", "p99 us", "x calm", "gap ms",
                "max ms", "ended", "lost", "fds");
    for (const auto& [name, r] : results) {
        const std::uint64_t lost = r.stream.sent - std::min(r.stream.sent, r.stream.received);
        std::printf("  %-42s %9.1f %9.1f %9.2f %9.2f %8.2f %6llu %6llu %5zu\n", name, r.stream.one_way.p50_us,
                    r.stream.one_way.p99_us, ratio(r.stream.one_way.p99_us, calm.stream.one_way.p99_us),
                    static_cast<double>(r.longest_gap_ns) / 1e6, r.stream.one_way.max_us / 1000.0,
                    (unsigned long long)r.others_ended, (unsigned long long)lost, r.peak_descriptors);
        if (!r.note.empty()) std::printf("  %-42s %s\n", "", r.note.c_str());
    }
    std::printf("\n  x calm: p99 against the first undisturbed phase; gap: the longest time between two reports of"
                " one phone arriving (1 ms apart when sent); fds: the process's peak open descriptors\n");
    errors.print("link stream error");
    return 0;
}

int run(const Options& options) {
    std::string error;
    auto link = LinkUnderLoad::start(options, error);
    if (!link) {
        std::fprintf(stderr, "bench_link_load: %s\n", error.c_str());
        return 1;
    }
    const std::uint32_t per_phone = reports_per_phone(options);
    std::printf("Phone link under load on loopback: %d phones x %d reports/s for %.1f s, handshakes for %.1f s,"
                " %s\n",
                options.phones, options.rate, options.seconds, options.handshake_seconds, link_shape(options).c_str());
    std::printf("Floor: a bare TLS echo of the same 12-byte report frames (same library, certificate and settings,"
                " %d io thread%s),\n       and bare TLS handshakes against a server of one thread%s.\n\n",
                options.io_threads, options.io_threads == 1 ? "" : "s",
                options.io_threads > 1 ? (", then of " + std::to_string(options.io_threads)).c_str() : "");

    Errors floor_errors;
    const StreamResult floor_stream = floor_stream_phase(options, *link, floor_errors);
    Errors link_errors;
    const StreamResult link_stream = link_stream_phase(options, *link, link_errors);

    // 3. The floor's handshakes on a server of one thread (the goal's floor) and on as many
    // threads as the link's, which shows what the threads alone cost.
    Errors floor_handshake_errors;
    const HandshakeResult floor_handshakes = floor_handshake_phase(options, *link, 1, floor_handshake_errors);
    std::optional<HandshakeResult> floor_threaded_handshakes;
    if (options.io_threads > 1) {
        floor_threaded_handshakes = floor_handshake_phase(options, *link, options.io_threads, floor_handshake_errors);
    }

    // The same bare TLS, one thread, answering the link's exchange from canned replies: what
    // the round trips themselves cost.
    const HandshakeResult exchange_handshakes = exchange_handshake_phase(options, *link, floor_handshake_errors);

    // 4. The link's handshakes.
    Errors link_handshake_errors;
    const HandshakeResult link_handshakes = link_handshake_phase(options, *link, link_handshake_errors);
    link->stop();

    // 5. The input channel's own hand-off, outside the server.
    const Percentiles handoff = channel_handoff(options);

    // ---- figures
    const double offered = static_cast<double>(options.phones) * options.rate;
    const std::uint64_t dropped = link_stream.sent - std::min(link_stream.sent, link_stream.received);
    const bool nothing_dropped = dropped == 0 && link_stream.duplicates == 0 && link_stream.out_of_order == 0 &&
                                 link_stream.phones_up == options.phones && link_stream.sessions_ended == 0 &&
                                 link_stream.sent == static_cast<std::uint64_t>(options.phones) * per_phone;
    auto per_thousand = [](const StreamResult& s) {
        return s.received > 0 ? s.server_cpu_ms * 1000.0 / static_cast<double>(s.received) : 0.0;
    };
    auto per_handshake = [](const HandshakeResult& h) {
        return h.done > 0 ? h.server_cpu_ms / static_cast<double>(h.done) : 0.0;
    };

    std::printf("  %-34s %12s %12s %9s  %-8s %-22s %s\n", "figure", "link", "floor", "ratio", "unit", "goal", "");
    print_row("reports/s into the input channel", link_stream.reports_per_second, floor_stream.reports_per_second,
              "1/s");
    std::printf("  %-34s %12llu %12llu %9s  %-8s %-22s %s\n", "reports sent", (unsigned long long)link_stream.sent,
                (unsigned long long)floor_stream.sent, "", "", "", "");
    std::printf("  %-34s %12llu %12llu %9s  %-8s %-22s %s\n", "reports received",
                (unsigned long long)link_stream.received, (unsigned long long)floor_stream.received, "", "",
                "nothing dropped", verdict(nothing_dropped));
    print_row("latency p50 (write -> channel)", link_stream.one_way.p50_us, floor_stream.one_way.p50_us, "us",
              "<= 1.5x floor", verdict(ratio(link_stream.one_way.p50_us, floor_stream.one_way.p50_us) <= 1.5));
    print_row("latency p99", link_stream.one_way.p99_us, floor_stream.one_way.p99_us, "us", "<= 3x floor",
              verdict(ratio(link_stream.one_way.p99_us, floor_stream.one_way.p99_us) <= 3.0));
    print_row("  p50 against the floor at its read", link_stream.one_way.p50_us, floor_stream.one_way_at_read.p50_us,
              "us", "(old method)");
    print_row("  p99 against the floor at its read", link_stream.one_way.p99_us, floor_stream.one_way_at_read.p99_us,
              "us", "(old method)");
    print_row("latency p99.9", link_stream.one_way.p999_us, floor_stream.one_way.p999_us, "us");
    print_row("latency max", link_stream.one_way.max_us, floor_stream.one_way.max_us, "us");
    print_row("handshakes/s", link_handshakes.per_second, floor_handshakes.per_second, "1/s", ">= 0.5x floor",
              verdict(ratio(link_handshakes.per_second, floor_handshakes.per_second) >= 0.5));
    print_row("connect-to-close p50 (phone)", link_handshakes.connect.p50_us / 1000.0,
              floor_handshakes.connect.p50_us / 1000.0, "ms");
    print_row("connect-to-close p99 (phone)", link_handshakes.connect.p99_us / 1000.0,
              floor_handshakes.connect.p99_us / 1000.0, "ms");
    print_row("server CPU per handshake", per_handshake(link_handshakes), per_handshake(floor_handshakes), "ms",
              "<= 1.5x floor", verdict(ratio(per_handshake(link_handshakes), per_handshake(floor_handshakes)) <= 1.5));
    if (floor_threaded_handshakes) {
        char label[64];
        std::snprintf(label, sizeof label, "  against bare TLS on %d threads", options.io_threads);
        print_row(label, per_handshake(link_handshakes), per_handshake(*floor_threaded_handshakes), "ms",
                  "(same threads)");
    }
    print_row("  against bare TLS with the exchanges", per_handshake(link_handshakes), per_handshake(exchange_handshakes),
              "ms", "(1 thread, canned)");
    print_row("server CPU per 1000 reports", per_thousand(link_stream), per_thousand(floor_stream), "ms",
              "<= 1.15x floor", verdict(ratio(per_thousand(link_stream), per_thousand(floor_stream)) <= 1.15));

    std::printf("\n  offered load: %.0f reports/s; link phones in session: %d of %d; sessions ended while sending: %llu;"
                " duplicates %llu, out of order %llu, foreign %llu\n",
                offered, link_stream.phones_up, options.phones, (unsigned long long)link_stream.sessions_ended,
                (unsigned long long)link_stream.duplicates, (unsigned long long)link_stream.out_of_order,
                (unsigned long long)link_stream.foreign);
    std::printf("  the input channel's hand-off alone (one sender thread at the same pace, a blocked receiver):"
                " p50 %.2f us, p99 %.2f us\n",
                handoff.p50_us, handoff.p99_us);
    std::printf("  floor echo round trip at the phone: p50 %.2f us, p99 %.2f us; the floor's one-way figures are"
                " stamped where a thread blocked on the floor's own input channel takes each report, as the link's"
                " drainer does (\"old method\": stamped at the echo server's read, before that hand-off)\n",
                floor_stream.round_trip.p50_us, floor_stream.round_trip.p99_us);
    std::printf("  server CPU over the stream phase: link io threads %.1f ms (process minus phones, drainer and"
                " main: %.1f ms); floor io threads %.1f ms, reads and echo writes\n",
                link_stream.server_cpu_ms, link_stream.other_cpu_ms, floor_stream.server_cpu_ms);
    std::printf("  handshakes: link %llu in %.2f s on %s (%.0f per CPU-second of the server);"
                " floor %llu in %.2f s on 1 thread (%.0f per CPU-second)\n",
                (unsigned long long)link_handshakes.done, link_handshakes.seconds, link_shape(options).c_str(),
                link_handshakes.server_cpu_ms > 0 ? link_handshakes.done * 1000.0 / link_handshakes.server_cpu_ms : 0.0,
                (unsigned long long)floor_handshakes.done, floor_handshakes.seconds,
                floor_handshakes.server_cpu_ms > 0 ? floor_handshakes.done * 1000.0 / floor_handshakes.server_cpu_ms
                                                   : 0.0);
    std::printf("  bare TLS with the link's exchanges (hello -> host hello, MAC -> host status, close -> close"
                " notification, from canned replies, no checks): %llu handshakes in %.2f s on 1 thread; the link's"
                " difference from it is its own work on top of the round trips\n",
                (unsigned long long)exchange_handshakes.done, exchange_handshakes.seconds);
    if (floor_threaded_handshakes) {
        const HandshakeResult& h = *floor_threaded_handshakes;
        std::printf("  floor on %d threads: %llu handshakes in %.2f s (%.0f per CPU-second); the same TLS work, so"
                    " its difference from the floor on one thread is what the threads cost\n",
                    options.io_threads, (unsigned long long)h.done, h.seconds,
                    h.server_cpu_ms > 0 ? h.done * 1000.0 / h.server_cpu_ms : 0.0);
    }
    if (static_cast<std::size_t>(options.phones) > unnamed_total_limit) {
        std::printf("  note: %d phones handshake at once, more than the %zu unnamed handshakes the server admits;"
                    " it evicts the oldest (\"truncated\" below)\n",
                    options.phones, unnamed_total_limit);
    }
    floor_errors.print("floor stream error");
    link_errors.print("link stream error");
    floor_handshake_errors.print("floor handshake error");
    link_handshake_errors.print("link handshake error");
    return 0;
}

}  // namespace
}  // namespace mirevo

int main(int argc, char** argv) {
    mirevo::Options options;
    if (!mirevo::parse_options(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: bench_link_load [--phones N] [--rate R] [--seconds S] [--handshake-seconds H]"
                     " [--io-threads T] [--shared] [--sweep] [--disturbances]"
                     " [--handshakes-only link|floor|exchanges]\n"
                     "  defaults: 8 phones, 1000 reports/s each, 5 s of reports, 2 s of handshakes, 2 io threads\n");
        return 2;
    }
    const std::string load_before = mirevo::load_average();
    // As the program does at its start.
    (void)mirevo::platform::raise_descriptor_limit();
    const int result = options.disturbances ? mirevo::run_disturbances(options)
                       : options.sweep      ? mirevo::sweep(options)
                       : options.only != mirevo::Options::Only::Everything ? mirevo::run_handshakes_only(options)
                                                                           : mirevo::run(options);
    std::printf("  load average (1, 5, 15 min): %s before, %s after\n", load_before.c_str(),
                mirevo::load_average().c_str());
    return result;
}
