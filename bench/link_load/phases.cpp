/*
 * Puts load from test phones on a TLS server and turns what the threads recorded into figures. Two
 * runners hold the common course of a measurement: run_stream for paced reports and run_handshakes
 * for repeated connects. The phase functions hand them the parts that differ between the link, the
 * bare TLS floor and the canned exchange, as callbacks and thread handles. Both runners prepare
 * their shared state, read the CPU clocks, release the crew of phones, wait for its work and read
 * the clocks again before the crew is finished. channel_handoff uses neither runner and times the
 * input channel without any network.
 */
#include "bench/link_load/phases.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/link_load/crew.hpp"
#include "bench/link_load/floor.hpp"
#include "core/frame/frame.hpp"
#include "core/server/handshake.hpp"
#include "core/server/hello.hpp"
#include "core/server/session_messages.hpp"
#include "core/server/session_table.hpp"

namespace mirevo::link_load {
namespace {

// CPU time used so far, in nanoseconds, by each group of threads and by the whole process. A
// single mark means little; run_stream uses the difference between two.
struct CpuMark {
    std::int64_t server = 0, phones = 0, drainer = 0, main = 0, process = 0;
};

// Sends `count` reports at `rate` per second from phone `index`, the phones spread evenly
// over one period so that they do not all write at the same instant. `send` returns false
// on a failed write, which ends this phone's run.
void paced_sends(int index, const Options& options, std::int64_t start_ns, std::uint32_t count, Timeline& timeline,
                 const std::function<bool(std::span<const std::uint8_t>)>& send) {
    // At 1000 reports/s the period is 1,000,000 ns, and with 8 phones phone 3 starts 375,000 ns
    // into it. parse_options keeps the rate between 1 and 100,000, so the period is at least
    // 10,000 ns.
    const std::int64_t period = 1'000'000'000LL / options.rate;
    const std::int64_t offset = period * index / options.phones;
    for (std::uint32_t sequence = 0; sequence < count; ++sequence) {
        // Counted from the common start, not from the previous send, so delays do not add up:
        // phone 3's sequence 2 is due 2,375,000 ns after the start whatever happened before. A
        // phone that has fallen behind sends without sleeping until it has caught up.
        const std::int64_t due = start_ns + offset + period * sequence;
        const std::int64_t wait = due - now_ns();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        const auto report = stamped_report(static_cast<std::uint16_t>(index), sequence);
        // Taken before the write, so that the latency includes the write call, but recorded only
        // once the write has succeeded, so that a failed one does not count as sent. The arrival
        // may therefore reach the timeline before the sending does.
        const std::int64_t at = now_ns();
        if (!send(report)) return;
        timeline.sent(index, sequence, at);
    }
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
    // The phones, flags, start time and mutex below are captured by reference in the crew's
    // callbacks. They are declared before the crew so that they are destroyed after it.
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
                       // A phone that failed to connect sends nothing, yet still goes through the
                       // teardown. Its reports are missing from the sent count, but kept_up still
                       // includes it in the offered load.
                       if (!up[static_cast<std::size_t>(i)]) return;
                       TestPhone& phone = *phones[static_cast<std::size_t>(i)];
                       paced_sends(i, options, start_ns.load(), count, timeline,
                                   [&](std::span<const std::uint8_t> report) { return send(phone, i, report); });
                   },
               .teardown = [&](int i) { close(*phones[static_cast<std::size_t>(i)]); }});

    // Must run on the thread that called run_stream, since CLOCK_THREAD_CPUTIME_ID reads the
    // caller's own clock, and while the crew's and server's threads still exist, since their
    // clocks are reached through their handles. Without a drainer handle, that share stays 0.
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
    // Taken after the setups, so the CPU time of the connects and their handshakes stays out of
    // the stream's figures. Counting the phones just above relies on the setups being over by then
    // too.
    const CpuMark before = mark();
    const std::uint64_t ended_before = sessions_ended();
    if (on_start) on_start();
    // Stored before the release because each phone reads it once, as its work begins. With the
    // initial 0, the due times would lie in the past and the phones would send without any pacing.
    start_ns.store(now_ns() + 5'000'000);  // everyone's first report 5 ms from now
    crew.release();
    crew.wait_done();
    if (on_end) on_end();
    // The last writes have returned, but their reports may still be on the way. Waiting before the
    // second mark lets the server's work on them count, and the limit keeps a lost report from
    // holding the phase up for good.
    wait_arrivals(timeline, std::chrono::seconds(5));
    const CpuMark after = mark();
    // Read before the teardowns close the phones' sessions; otherwise those ordinary closes would
    // be counted as sessions ended during the stream.
    result.sessions_ended = sessions_ended() - ended_before;
    crew.finish();

    result.sent = timeline.sent_count();
    result.received = timeline.arrived_count();
    result.duplicates = timeline.duplicates();
    result.out_of_order = timeline.out_of_order();
    result.foreign = timeline.foreign();
    // The span runs from the planned start to the last arrival, not over the nominal duration, so
    // a server that lags shows a lower rate. The lower bound of 1 ns avoids a division by zero
    // when nothing arrived. With the defaults, 40,000 reports over about 5 s give about 8,000 per
    // second.
    const std::int64_t end = std::max(timeline.last_arrival(), start_ns.load() + 1);
    result.seconds = static_cast<double>(end - start_ns.load()) / 1e9;
    result.reports_per_second = static_cast<double>(result.received) / result.seconds;
    result.one_way = percentiles(timeline.latencies());
    result.server_cpu_ms = static_cast<double>(after.server - before.server) / 1e6;
    // What remains of the process once the load's own threads are taken off: 900 ms in all, less
    // 500 for the phones, 100 for the drainer and 10 for the main thread, leaves 290 ms. Any other
    // thread of the process is included, so this can exceed server_cpu_ms.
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
    // One list per phone, so each thread appends to its own without a lock; they are merged after
    // the crew has finished.
    std::vector<std::vector<std::int64_t>> times(static_cast<std::size_t>(options.phones));
    std::atomic<std::int64_t> end_ns{0};
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::int64_t> last_end{0};

    Crew crew(options.phones,
              {.setup = {},
               .work =
                   [&](int i) {
                       TestPhone& phone = *phones[static_cast<std::size_t>(i)];
                       const std::int64_t every_ns = static_cast<std::int64_t>(options.connect_every_ms) * 1'000'000;
                       // With an interval, starts keep to a fixed grid: every 500 ms means 0, 500,
                       // 1000, however long a cycle took. With 0, the next cycle follows at once.
                       // The end is tested before the sleep, so a phone can wake after it and
                       // still run one more cycle, which last_end then takes into account.
                       for (std::int64_t next = now_ns(); now_ns() < end_ns.load(); next += every_ns) {
                           if (every_ns > 0) sleep_until_ns(next);
                           const std::int64_t began = now_ns();
                           auto cycled = cycle(phone);
                           if (cycled) {
                               // This is the time of the whole cycle, including the close, and not
                               // of the connect alone. Failed cycles add neither a time nor a
                               // count.
                               times[static_cast<std::size_t>(i)].push_back(now_ns() - began);
                               done.fetch_add(1);
                           } else {
                               errors.add(cycled.error());
                               // The failed cycle may have left a connection half open, so it is
                               // dropped before the next attempt. The short pause keeps a phone
                               // that is refused at once from spinning.
                               phone.drop();
                               std::this_thread::sleep_for(std::chrono::milliseconds(1));
                           }
                       }
                       std::int64_t finished = now_ns(), seen = last_end.load();
                       // Raises last_end to the latest finish among the phones. A failed exchange
                       // reloads seen, so the loop either tries again or stops because another
                       // phone has stored a later time.
                       while (finished > seen && !last_end.compare_exchange_weak(seen, finished)) {
                       }
                   },
               .teardown = [&](int i) { phones[static_cast<std::size_t>(i)]->drop(); }});

    const std::int64_t server_before = threads_cpu_ns(server_threads);
    const std::int64_t began = now_ns();
    // Must be set before the release: the initial 0 would end each phone's loop before its first
    // cycle.
    end_ns.store(began + static_cast<std::int64_t>(options.handshake_seconds * 1e9));
    crew.release();
    crew.wait_done();
    const std::int64_t server_after = threads_cpu_ns(server_threads);
    crew.finish();

    HandshakeResult result;
    result.done = done.load();
    // Cycles under way when the time runs out are completed and counted, so the divisor reaches to
    // the last phone's finish. With 410 cycles and a last finish at 2.05 s, the rate is 200 per
    // second, not 205.
    result.seconds = static_cast<double>(std::max(last_end.load(), began + 1) - began) / 1e9;
    result.per_second = static_cast<double>(result.done) / result.seconds;
    result.connect = merged_percentiles(times);
    result.server_cpu_ms = static_cast<double>(server_after - server_before) / 1e6;
    return result;
}
// A paired phone's whole way into its session, then the phone's close and the orderly end
// of the connection.
std::expected<void, std::string> paired_cycle(TestPhone& phone) {
    // An error at any step returns with the connection left as it is; run_handshakes then drops
    // the phone.
    auto session = phone.connect_paired();
    if (!session) return std::unexpected(session.error());
    if (auto sent = phone.send_close(); !sent) return std::unexpected("close: " + sent.error());
    if (auto closed = phone.wait_closed(Millis(2000)); !closed) return std::unexpected("close: " + closed.error());
    phone.close(Millis(1000));
    return {};
}

}  // namespace

// Rounds to the nearest whole report: 3 per second for 0.5 s is 1.5 and becomes 2, while 1 per
// second for 0.1 s becomes 0. The largest product parse_options allows, 100,000 times 600, fits in
// 32 bits.
std::uint32_t reports_per_phone(const Options& options) {
    return static_cast<std::uint32_t>(static_cast<double>(options.rate) * options.seconds + 0.5);
}

// The floor's stream: a report frame written, its echo read back, on a bare TLS echo
// server of the link's certificate and settings.
StreamResult floor_stream_phase(const Options& options, LinkUnderLoad& link, Errors& floor_errors) {
    asio::ssl::context& tls = *link.server().tls_config;
    const std::uint32_t per_phone = reports_per_phone(options);
    // The timeline is declared before the echo server, which gets a pointer to it, so that it
    // outlives the server.
    Timeline floor_timeline(options.phones, per_phone);
    std::vector<std::vector<std::int64_t>> round_trips(static_cast<std::size_t>(options.phones));
    StreamResult floor_stream;
    BareTlsServer echo(tls, options.io_threads, &floor_timeline);
    const std::uint16_t floor_port = echo.port();
    floor_stream = run_stream(
        options, floor_timeline, echo.handles(), echo.drainer_handle(), floor_errors, [] { return std::uint64_t{0}; },
        [&](int i) { return link.phone_options(i, floor_port); },
        [](TestPhone& phone) { return phone.connect(); },
        [&](TestPhone& phone, int i, std::span<const std::uint8_t> report) {
            // Unlike a phone of the link, which only writes, this one waits for its echo before
            // the next report. A round trip longer than the period therefore limits the pace: at 2
            // ms each, a phone manages at most 500 reports per second.
            const std::int64_t began = now_ns();
            if (!phone.send_frame(report_frame_kind, report)) return false;
            if (!phone.read_frame()) return false;
            round_trips[static_cast<std::size_t>(i)].push_back(now_ns() - began);
            return true;
        },
        [](TestPhone& phone) { phone.close(Millis(1000)); });
    floor_stream.round_trip = merged_percentiles(round_trips);
    floor_stream.one_way_at_read = percentiles(floor_timeline.read_latencies());
    return floor_stream;
}

// The link's stream: paired phones in session, reports into the input channel.
StreamResult link_stream_phase(const Options& options, LinkUnderLoad& link, Errors& link_errors,
                               const std::function<void()>& on_start, const std::function<void()>& on_end,
                               Gaps* gaps) {
    const std::uint32_t per_phone = reports_per_phone(options);
    Timeline link_timeline(options.phones, per_phone);
    // The link outlives this function but the timeline does not, so the pointer is taken back
    // after the stream. Left in place, it would have later arrivals recorded into a destroyed
    // object.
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
            // Reached even if the two steps above failed, as they may for a phone that never came
            // up or whose session has already ended.
            phone.close(Millis(1000));
        },
        on_start, on_end);
    link.record_into(nullptr);
    if (gaps != nullptr) {
        *gaps = Gaps{link_timeline.longest_arrival_gap(), link_timeline.longest_send_gap(),
                     link_timeline.longest_link_gap(1'000'000'000LL / options.rate)};
    }
    return link_stream;
}

// Whether a stream kept up with its offered load: (nearly) every report delivered, and
// its median not made of queueing.
bool kept_up(const StreamResult& stream, const Options& options) {
    const double offered = static_cast<double>(options.phones) * options.rate;
    // No report that was sent may be missing; the 2 percent of slack is for the pace alone. With 8
    // phones at 1000 reports/s, at least 7,840 must arrive per second with a median below 1 ms.
    // One absent phone of the 8 caps the rate near 7,000, so the stream fails.
    return stream.received >= stream.sent && stream.sent > 0 &&
           stream.reports_per_second >= 0.98 * offered && stream.one_way.p50_us < 1000.0;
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
    // Both replies are built once, before the server starts, so building them costs its thread
    // nothing during the phase, and each connection is answered with the same bytes.
    const std::string hello = host_hello_payload(nonce, server.host_id, false);
    const std::string status = host_status_payload(server, feature_list(nullptr, false, false));
    // The span only borrows the text, so it is given named strings that live on, not temporaries.
    const auto bytes = [](const std::string& text) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    const CannedExchange exchange{encode_frame(static_cast<std::uint8_t>(HandshakeKind::HostHello), bytes(hello)).value(),
                                  encode_frame(kind_byte(SessionKind::HostStatus), bytes(status)).value()};
    // One thread whatever io_threads says. The server gets a pointer to the exchange, which is
    // declared first so that it outlives the server.
    BareTlsServer bare(*server.tls_config, 1, nullptr, &exchange);
    const std::uint16_t port = bare.port();
    return run_handshakes(
        options, bare.handles(), errors,
        [&](int i) { return link.phone_options(i, port); },
        paired_cycle);
}

// The input channel's hand-off alone, for reading the link's latency against: one thread
// sends stamped reports at the phones' combined pace, for at most 2 s, and a thread
// blocked on the channel stamps them as they arrive.
Percentiles channel_handoff(const Options& options) {
    auto channel = make_input_channel();
    const auto gate = new_session_input(1);
    const double seconds = std::min(options.seconds, 2.0);
    // Rounded as in reports_per_phone, but from the capped duration.
    const auto per_phone = static_cast<std::uint32_t>(static_cast<double>(options.rate) * seconds + 0.5);
    Timeline timeline(options.phones, per_phone);
    std::jthread receiver([&timeline, receiving = std::move(channel.receiver)](std::stop_token stop) mutable {
        drain_stamps(receiving, stop, [&timeline](Stamp stamp, std::int64_t at) { timeline.arrived(stamp, at); });
    });
    // One thread plays all the phones, so the period is shared among them: 125,000 ns for 8 phones
    // at 1000 reports/s.
    const std::int64_t period = 1'000'000'000LL / (static_cast<std::int64_t>(options.rate) * options.phones);
    const std::int64_t start = now_ns() + 5'000'000;
    const std::uint64_t total = static_cast<std::uint64_t>(per_phone) * static_cast<std::uint64_t>(options.phones);
    for (std::uint64_t k = 0; k < total; ++k) {
        const std::int64_t wait = start + period * static_cast<std::int64_t>(k) - now_ns();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        // Deals the reports out in turn: with 8 phones, k = 19 is phone 3's sequence 2, due at
        // 2,375,000 ns, just as paced_sends would have it.
        const int phone = static_cast<int>(k % static_cast<std::uint64_t>(options.phones));
        const auto sequence = static_cast<std::uint32_t>(k / static_cast<std::uint64_t>(options.phones));
        const auto report = stamped_report(static_cast<std::uint16_t>(phone), sequence);
        // Taken before the message is built, so copying the report into its vector counts towards
        // the latency.
        const std::int64_t at = now_ns();
        InputMessage message{InputMessage::Report{std::vector<std::uint8_t>(report.begin(), report.end()), gate}};
        // A report the channel refuses is not recorded as sent, and the pace goes on, since each
        // due time depends on k alone.
        if (!channel.sender.try_send(std::move(message), session_input_limit)) continue;
        timeline.sent(phone, sequence, at);
    }
    // Waiting first gives queued reports time to be stamped before the receiver is told to stop.
    // After the join, no other thread writes to the timeline while the percentiles are computed.
    wait_arrivals(timeline, std::chrono::seconds(2));
    receiver.request_stop();
    receiver.join();
    return percentiles(timeline.latencies());
}

}  // namespace mirevo::link_load
