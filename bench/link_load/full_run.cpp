/*
 * Runs the whole comparison in one process: it starts one link, drives a stream phase and a
 * handshake phase against it and against bare TLS floors, then prints link, floor and ratio side
 * by side. The link starts first and stays up through the floor phases, which take it as an
 * argument, and it is stopped before the input channel is timed alone. Each phase fills an Errors,
 * and the results stay in locals until the last phase is done, so the table and notes print in one
 * piece after the header.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "bench/link_load/errors.hpp"
#include "bench/link_load/figures.hpp"
#include "bench/link_load/link_under_load.hpp"
#include "bench/link_load/phases.hpp"
#include "bench/link_load/runs.hpp"
#include "core/server/admission.hpp"

namespace mirevo::link_load {

// Returns 1 when the link cannot start, which start_link has already explained on stderr. A missed
// goal shows up in its verdict column and does not change the exit code, which is then 0.
int run_all(const Options& options) {
    auto link = start_link(options);
    if (!link) return 1;
    // Kept for nothing_dropped below, which checks the sent count against what the phones were due
    // to send.
    const std::uint32_t per_phone = reports_per_phone(options);
    std::printf("Phone link under load on loopback: %d phones x %d reports/s for %.1f s, handshakes for %.1f s,"
                " %s\n",
                options.phones, options.rate, options.seconds, options.handshake_seconds, link_shape(options).c_str());
    std::printf("Floor: a bare TLS echo of the same 12-byte report frames (same library, certificate and settings,"
                " %d io thread%s),\n       and bare TLS handshakes against a server of one thread%s.\n\n",
                options.io_threads, options.io_threads == 1 ? "" : "s",
                options.io_threads > 1 ? (", then of " + std::to_string(options.io_threads)).c_str() : "");

    // One Errors for each stream phase, so that an error is printed under the side that met it.
    // The floor's two handshake phases and the canned exchange share one further down.
    Errors floor_errors;
    const StreamResult floor_stream = floor_stream_phase(options, *link, floor_errors);
    Errors link_errors;
    const StreamResult link_stream = link_stream_phase(options, *link, link_errors);

    // 3. The floor's handshakes on a server of one thread (the goal's floor) and on as many
    // threads as the link's, which shows what the threads alone cost.
    Errors floor_handshake_errors;
    const HandshakeResult floor_handshakes = floor_handshake_phase(options, *link, 1, floor_handshake_errors);
    // Stays empty with one io thread, where the run would only repeat the one above; the two
    // blocks that print it test for that.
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
    // Must follow the last phase that uses the link, because stop() gives up the server. It also
    // ends the io threads and the drainer, so they take no CPU time from the hand-off measured
    // next.
    link->stop();

    // 5. The input channel's own hand-off, outside the server.
    const Percentiles handoff = channel_handoff(options);

    // ---- figures
    const double offered = static_cast<double>(options.phones) * options.rate;
    // The min keeps the unsigned subtraction from wrapping: 1000 sent and 990 received gives 10,
    // while 1000 sent and 1003 received gives 0 and not a huge number.
    const std::uint64_t dropped = link_stream.sent - std::min(link_stream.sent, link_stream.received);
    // Equal counts alone would not do: a phone that never came up sends nothing and so loses
    // nothing. Hence every phone must be up, no session may have ended, and the sent count must be
    // the full one, for example 2000 for 4 phones of 500 reports each.
    const bool nothing_dropped = dropped == 0 && link_stream.duplicates == 0 && link_stream.out_of_order == 0 &&
                                 link_stream.phones_up == options.phones && link_stream.sessions_ended == 0 &&
                                 link_stream.sent == static_cast<std::uint64_t>(options.phones) * per_phone;
    // Milliseconds of server CPU for 1000 received reports: 50 ms over 20000 reports is 2.5. With
    // nothing received it gives 0 in place of a division by zero.
    auto per_thousand = [](const StreamResult& s) {
        return s.received > 0 ? s.server_cpu_ms * 1000.0 / static_cast<double>(s.received) : 0.0;
    };

    // The two count rows below repeat these column widths by hand, so a change here has to be made
    // there as well.
    std::printf("  %-34s %12s %12s %9s  %-8s %-22s %s\n", "figure", "link", "floor", "ratio", "unit", "goal", "");
    print_row("reports/s into the input channel", link_stream.reports_per_second, floor_stream.reports_per_second,
              "1/s");
    // Counts are printed as whole numbers with the ratio and unit columns left empty. The casts
    // match %llu, whatever type std::uint64_t is on the platform.
    std::printf("  %-34s %12llu %12llu %9s  %-8s %-22s %s\n", "reports sent", (unsigned long long)link_stream.sent,
                (unsigned long long)floor_stream.sent, "", "", "", "");
    std::printf("  %-34s %12llu %12llu %9s  %-8s %-22s %s\n", "reports received",
                (unsigned long long)link_stream.received, (unsigned long long)floor_stream.received, "", "",
                "nothing dropped", verdict(nothing_dropped));
    // Both sides end at a thread blocked on an input channel, so the ratio compares like with
    // like.
    print_row("latency p50 (write -> channel)", link_stream.one_way.p50_us, floor_stream.one_way.p50_us, "us",
              "<= 1.5x floor", verdict(ratio(link_stream.one_way.p50_us, floor_stream.one_way.p50_us) <= 1.5));
    print_row("latency p99", link_stream.one_way.p99_us, floor_stream.one_way.p99_us, "us", "<= 3x floor",
              verdict(ratio(link_stream.one_way.p99_us, floor_stream.one_way.p99_us) <= 3.0));
    // The floor's stamp here is taken before its hand-off, so the ratio also charges the link for
    // a thread switch that the floor's figure leaves out. It therefore carries no verdict.
    print_row("  p50 against the floor at its read", link_stream.one_way.p50_us, floor_stream.one_way_at_read.p50_us,
              "us", "(old method)");
    print_row("  p99 against the floor at its read", link_stream.one_way.p99_us, floor_stream.one_way_at_read.p99_us,
              "us", "(old method)");
    print_row("latency p99.9", link_stream.one_way.p999_us, floor_stream.one_way.p999_us, "us");
    print_row("latency max", link_stream.one_way.max_us, floor_stream.one_way.max_us, "us");
    // More is better here, so the test is turned round: 900 against a floor of 1500 is 0.6 and
    // meets the goal.
    print_row("handshakes/s", link_handshakes.per_second, floor_handshakes.per_second, "1/s", ">= 0.5x floor",
              verdict(ratio(link_handshakes.per_second, floor_handshakes.per_second) >= 0.5));
    // The percentiles are in microseconds; dividing by 1000 gives the unit of the row, so 2500
    // becomes 2.5 ms.
    print_row("connect-to-close p50 (phone)", link_handshakes.connect.p50_us / 1000.0,
              floor_handshakes.connect.p50_us / 1000.0, "ms");
    print_row("connect-to-close p99 (phone)", link_handshakes.connect.p99_us / 1000.0,
              floor_handshakes.connect.p99_us / 1000.0, "ms");
    // The goal is held against the floor of one thread, even when the link has more.
    print_row("server CPU per handshake", per_handshake(link_handshakes), per_handshake(floor_handshakes), "ms",
              "<= 1.5x floor", verdict(ratio(per_handshake(link_handshakes), per_handshake(floor_handshakes)) <= 1.5));
    if (floor_threaded_handshakes) {
        // Room enough for any int: the fixed text is 30 characters and the number at most 11.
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
    // Handshakes per CPU-second are done * 1000 / CPU milliseconds: 3000 handshakes for 1500 ms
    // make 2000. A phase with no CPU time measured prints 0.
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
    // Printed only above the limit; exactly as many phones as the limit still fit.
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

}  // namespace mirevo::link_load
