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
//   bench_link_load --disturbances [--phones N] [--rate R] [--seconds S] [--phases LETTERS]
//                   [--handshakes-usual-share] [--runtime-nice N] [--runtime-batch | --runtime-idle]
//                   [--receiver-batch] [--link-slice US] [--drainer-slice US] [--stranger-cpus N]
//     the stream phase beside each disturbance, in one run: (a) a QR pairing each second and
//     (b) a phone's Bluetooth name each 10 ms, both with each flush of the registry's file
//     slowed to 50 ms; (c) four clients sending 65,535-byte hellos in a loop; (d) 1,000 bare
//     TLS handshakes a second from 20 addresses, made by the bench run again as a process
//     of its own, so that only the server's half of each is this process's; (e) 6,000
//     connects in 3 s that never speak, with a pairing made amid them; (f) a forget with the slow flushes; (g) one motion
//     datagram replayed 20,000 times; and a storm of 3,000 bare connects, 600 malformed TLS
//     records and 200,000 random datagrams from 20 addresses, while a phone on another
//     address connects before, during and after. Each prints the stream phones' p50, p99,
//     longest gap between arrivals (and apart: the phones' own lateness in writing, the
//     link's part, and the longest a thread that only sleeps went unscheduled), sessions
//     ended, reports lost and the process's peak descriptors, beside an undisturbed phase
//     before and after. Beside (d), the same handshakes go to a bare TLS
//     server of two threads in the process instead (h): what their server's half alone does
//     to the stream. --phases runs only the disturbances of those letters (a to h, s for the storm);
//     --handshakes-usual-share runs the handshake threads at the usual share of the CPU, not
//     on spare time only; --runtime-nice lowers the priority of the runtime's threads (the
//     accept and datagram loops); --runtime-batch and
//     --runtime-idle make them SCHED_BATCH or SCHED_IDLE threads, --receiver-batch the drainer
//     a SCHED_BATCH one; --link-slice and --drainer-slice give the link threads and the drainer
//     a scheduler slice of that many microseconds. Each phase also prints how long the link
//     thread waited for a CPU while ready and how often it was pre-empted (from /proc).
//     Strangers are other machines: their processes and threads ((c), (d), (e), (h), the
//     storm) run on CPUs set aside for them, a fifth of the machine's (at least 2, on a
//     machine of 8 or more; --stranger-cpus N sets aside N, 0 none), and the bench keeps the
//     rest; the phones, which the PC serves, stay with the bench.
//   bench_link_load --sweep [--rate R] [--seconds S] [--io-threads T] [--shared]
//     the stream phases alone at 8, 16, 32, 64 and 128 phones, printing where the link and
//     the floor stop keeping up with the offered load.
//   The link runs as the program runs it: the run task and a second's first 16 handshakes on
//   a runtime of two threads, the rest on two threads that run only on spare CPU time
//   (RunTaskOptions::spare_handshake_executor), and each attached session pinned in turn to
//   one of T link threads (1, as in the program), each running an io_context of its own
//   (session_executor).
//   --shared: instead, T threads run one io_context that serves the run task and every
//     connection, each on a strand of its own.
//   bench_link_load --handshakes-only link|floor|exchanges [--phones N] [--handshake-seconds H] [--io-threads T]
//                   [--busy-threads N] [--connect-every MS] [--handshakes-usual-share]
//     one side's handshake phase alone (the link's, bare TLS on one thread, or bare TLS on one
//     thread that answers the link's exchange from canned replies), nothing else in the
//     process: for a profiler that counts instructions, run one process per side, e.g.
//       valgrind --tool=callgrind --toggle-collect='*run_link_io*' bench_link_load --handshakes-only link
//       valgrind --tool=callgrind --toggle-collect='*run_floor_io*' bench_link_load --handshakes-only floor
//     and divide the instructions by the handshakes it prints. --busy-threads N keeps N threads
//     of another process spinning meanwhile: what a phone's connect costs while a build or a
//     game keeps every CPU busy; --connect-every MS has each phone connect once each MS
//     milliseconds (a second's first handshakes run at the usual share, the rest on spare
//     time only).
//
// The server's io threads are named link-io (link-runtime for the runtime's, link-handshake for
// the handshakes', link-saves for the saver's) and floor-io, so a profiler can tell them
// apart; their bodies are run_link_io and run_floor_io, so an instruction count can be
// limited to them.

#include <cstdio>
#include <string>

#include "bench/link_load/options.hpp"
#include "bench/link_load/runs.hpp"
#include "bench/link_load/stranger_cpus.hpp"
#include "bench/link_load/strangers.hpp"
#include "bench/measure.hpp"
#include "platform/child_environment.hpp"

int main(int argc, char** argv) {
    using namespace mirevo::link_load;
    // The strangers' process of the disturbance phases (not in the usage: the bench runs it).
    if (argc > 1 && std::string(argv[1]) == stranger_handshakes_flag) return run_stranger_handshakes(argc, argv);
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: bench_link_load [--phones N] [--rate R] [--seconds S] [--handshake-seconds H]"
                     " [--io-threads T] [--shared] [--sweep] [--disturbances [--phases LETTERS] [--handshakes-usual-share]"
                     " [--runtime-nice N]"
                     " [--runtime-batch | --runtime-idle] [--receiver-batch] [--link-slice US] [--drainer-slice US]"
                     " [--stranger-cpus N]]"
                     " [--handshakes-only link|floor|exchanges [--busy-threads N] [--connect-every MS]]\n"
                     "  defaults: 8 phones, 1000 reports/s each, 5 s of reports, 2 s of handshakes, 1 io thread\n");
        return 2;
    }
    const std::string load_before = mirevo::load_average();
    // As the program does at its start.
    (void)mirevo::platform::raise_descriptor_limit();
    // Before the link's threads start, so that each of them keeps to the bench's CPUs.
    if (options.disturbances) set_aside_stranger_cpus(options.stranger_cpus);
    const int result = options.disturbances                      ? run_disturbances(options)
                       : options.sweep                           ? sweep(options)
                       : options.only != Options::Only::Everything ? run_handshakes_only(options)
                                                                   : run_all(options);
    std::printf("  load average (1, 5, 15 min): %s before, %s after\n", load_before.c_str(),
                mirevo::load_average().c_str());
    return result;
}
