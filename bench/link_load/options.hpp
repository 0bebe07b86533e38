#pragma once

// The load driver's command line.

#include <cstdint>
#include <string>

namespace mirevo::link_load {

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
    // Which disturbances run, by letter (a to g, h for (d)'s handshakes sent to a bare TLS
    // server instead, s for the storm); the undisturbed phases before and after always do.
    std::string phases = "abcdefghs";
    // The handshakes' two threads at the usual share of the CPU, as the runtime's, instead
    // of the program's spare time only: what that gives the sessions, side by side.
    bool handshakes_usual_share = false;
    // The nice value of the runtime's threads (the run task's accept and datagram loops).
    int runtime_nice = 0;
    // Scheduler settings, for measuring what each does to the sessions (sched_knobs.hpp): the
    // runtime's threads as SCHED_BATCH threads (their wakeups never pre-empt) or SCHED_IDLE
    // ones (anything pre-empts them); the drainer, the pump's stand-in, as a batch thread;
    // the link threads and the drainer with a slice of this many microseconds (0: the
    // kernel's own).
    bool runtime_batch = false;
    bool runtime_idle = false;
    bool receiver_batch = false;
    int link_slice_us = 0;
    int drainer_slice_us = 0;
    // CPUs set aside for the strangers of the disturbance phases (stranger_cpus.hpp); -1: a
    // fifth of the machine's, at least 2, on a machine of 8 or more.
    int stranger_cpus = -1;
    // With --handshakes-only: threads of another process that keep this many CPUs busy at
    // the usual share meanwhile, as a build or a game does (0: none).
    int busy_threads = 0;
    // With --handshakes-only: each phone connects once in this many milliseconds, as phones
    // do now and then (0: again at once, as fast as it can).
    int connect_every_ms = 0;
    // One side's handshake phase alone: the link's, or bare TLS on one thread.
    enum class Only : std::uint8_t { Everything, LinkHandshakes, FloorHandshakes, ExchangeHandshakes } only =
        Only::Everything;
};

// False on --help or a flag it does not know or whose value is out of range.
bool parse_options(int argc, char** argv, Options& options);

}  // namespace mirevo::link_load
