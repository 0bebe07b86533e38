// The disturbance phases: the stream phase again while something else happens, each beside
// the undisturbed stream of the same run. Their figures are the stream phones'.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/link_load/disturbers.hpp"
#include "bench/link_load/errors.hpp"
#include "bench/link_load/figures.hpp"
#include "bench/link_load/link_under_load.hpp"
#include "bench/link_load/phases.hpp"
#include "bench/link_load/runs.hpp"
#include "bench/link_load/stranger_cpus.hpp"

namespace mirevo::link_load {
namespace {

// The process's open descriptors, sampled every 2 ms while it lives; the peak.
class DescriptorPeak {
public:
    // The loop looks at the stop token once per sample, so destroying the object takes about one
    // sleep of 2 ms, plus a walk of the directory, before the thread is joined.
    DescriptorPeak()
        : sampler_([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  std::size_t open = 0;
                  // Walking the directory holds a descriptor of its own, which is listed too, so a
                  // sample includes the sampler's.
                  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
                  // A failed exchange reloads `seen`, and the loop ends once the stored peak is no
                  // longer below `open`: with a peak of 35, a sample of 40 is stored and a later
                  // 38 changes nothing.
                  std::size_t seen = peak_.load();
                  while (open > seen && !peak_.compare_exchange_weak(seen, open)) {
                  }
                  // A descriptor opened and closed between two samples is not seen, so the figure
                  // is a lower bound of the true peak.
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    [[nodiscard]] std::size_t peak() const { return peak_.load(); }

private:
    // Declared before the thread that writes it, so it exists when sampling starts and outlives
    // the join in sampler_'s destructor.
    std::atomic<std::size_t> peak_{0};
    std::jthread sampler_;
};

// A thread of the bench that only sleeps to each next millisecond: the longest it waited
// past its time is what this machine's scheduling alone does to a thread, for reading
// the phones' gaps against.
class WakeProbe {
public:
    WakeProbe()
        : sleeper_([this](std::stop_token stop) {
              auto previous = SteadyClock::now();
              for (auto next = previous + std::chrono::milliseconds(1); !stop.stop_requested();
                   next += std::chrono::milliseconds(1)) {
                  std::this_thread::sleep_until(next);
                  const auto now = SteadyClock::now();
                  // Measured from wake to wake, so it includes the millisecond asked for: wakes at
                  // 1.0, 2.0 and 7.5 ms give a longest gap of 5.5 ms, and an idle machine shows a
                  // little over 1 ms, not 0.
                  const std::int64_t gap = std::chrono::duration_cast<std::chrono::nanoseconds>(now - previous).count();
                  // Only this thread writes the value and it publishes no other data, so a plain
                  // compare and a relaxed store are enough.
                  if (gap > longest_.load(std::memory_order_relaxed)) longest_.store(gap, std::memory_order_relaxed);
                  previous = now;
                  // The loop then adds its millisecond: after a wake at 7.5 ms the next is due at
                  // 8.5 ms. Otherwise the missed deadlines would all be past and the thread would
                  // spin through them without sleeping.
                  if (now > next) next = now;  // after a stall, a millisecond from now
              }
          }) {}
    [[nodiscard]] std::int64_t longest_gap() const { return longest_.load(); }

private:
    // Must stay ahead of sleeper_, whose thread uses it from its start until it is joined.
    std::atomic<std::int64_t> longest_{0};
    std::jthread sleeper_;
};

// What the scheduler did to the link threads (named link-io) over a phase: how long they
// were ready to run but waited for a CPU, and how often one was pre-empted. From each
// thread's schedstat and status in /proc; zero where the kernel keeps no schedstat.
struct LinkWaits {
    std::int64_t waited_ns = 0;
    std::int64_t preempted = 0;

    // The kernel's counters run from each thread's start, so one snapshot means little alone; a
    // phase's figure is the difference of two.
    static LinkWaits now() {
        LinkWaits sum;
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            // A thread that ends during the walk leaves no name to read and is passed over like
            // the others.
            if (!std::getline(comm, name) || name != "link-io") continue;
            std::ifstream schedstat(task.path() / "schedstat");
            std::int64_t ran = 0, waited = 0;
            // The first two numbers are the nanoseconds spent running and those spent waiting on a
            // run queue; only the second is summed.
            if (schedstat >> ran >> waited) sum.waited_ns += waited;
            std::ifstream status(task.path() / "status");
            for (std::string line; std::getline(status, line);) {
                constexpr std::string_view key = "nonvoluntary_ctxt_switches:";
                // The number follows the key after a tab, which stoll skips as white space.
                if (line.starts_with(key)) sum.preempted += std::stoll(line.substr(key.size()));
            }
        }
        return sum;
    }
    // Holds while the same link threads live at both snapshots: one that ended in between would
    // take its whole earlier total out of the result.
    LinkWaits operator-(const LinkWaits& before) const {
        return {waited_ns - before.waited_ns, preempted - before.preempted};
    }
};

// 0 means that the limit could not be read.
std::size_t soft_descriptor_limit() {
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<std::size_t>(limit.rlim_cur) : 0;
}

struct DisturbedResult {
    StreamResult stream;
    std::size_t others_ended = 0;  // stream phones' sessions that ended while they sent
    // Filled by link_stream_phase itself through the pointer it is given; the fields below come
    // from the two callbacks.
    Gaps gaps;
    std::size_t peak_descriptors = 0;
    std::int64_t idle_gap_ns = 0;  // WakeProbe's
    LinkWaits link_waits;
    std::string note;  // what the disturbance itself counted
};

// One stream phase with `disturb` running on threads of its own from the stream's start to
// its end; it returns its note when asked to stop.
DisturbedResult disturbed_phase(const Options& options, LinkUnderLoad& link, Errors& errors,
                                const std::function<std::string(std::stop_token)>& disturb) {
    DisturbedResult result;
    std::jthread disturber;
    std::optional<DescriptorPeak> peak;
    std::optional<WakeProbe> probe;
    std::string note;
    std::vector<std::uint64_t> others;
    LinkWaits waits_before;
    result.stream = link_stream_phase(
        options, link, errors,
        [&] {
            // Both samplers start before the disturbance, so its first descriptors and the first
            // stalls it causes are counted.
            peak.emplace();
            probe.emplace();
            // The sessions are noted before the disturber opens any of its own, so others_ended
            // speaks of the stream phones only.
            others = link.stream_sessions(options.phones);
            waits_before = LinkWaits::now();
            // The thread writes `note` and calls `disturb` by reference, so neither may be touched
            // or go away until it is joined.
            if (disturb) disturber = std::jthread([&](std::stop_token stop) { note = disturb(stop); });
        },
        [&] {
            // Read before the disturber is told to stop, as its winding up (hanging up, waiting
            // for a child) can take a while and is not part of the phase.
            result.link_waits = LinkWaits::now() - waits_before;
            result.others_ended = link.ended_of(others);
            if (disturber.joinable()) {
                disturber.request_stop();
                // The join is what makes the plain string `note` readable afterwards; it waits as
                // long as the disturber needs to return.
                disturber.join();
            }
            // Taken after the join, so descriptors held while the disturber wound up still count;
            // the reset then ends the sampler's thread.
            result.peak_descriptors = peak ? peak->peak() : 0;
            peak.reset();
            result.idle_gap_ns = probe ? probe->longest_gap() : 0;
            probe.reset();
        },
        &result.gaps);
    result.note = note;
    return result;
}

}  // namespace

int run_disturbances(const Options& options) {
    auto link = start_link(options);
    if (!link) return 1;
    // Only settings that differ from their defaults are named in the heading, each with its own ";
    // " in front.
    std::string niced =
        options.runtime_nice != 0 ? "; runtime threads at nice " + std::to_string(options.runtime_nice) : "";
    if (options.runtime_batch) niced += "; runtime threads batch";
    if (options.runtime_idle) niced += "; runtime threads SCHED_IDLE";
    if (options.receiver_batch) niced += "; drainer batch";
    if (options.link_slice_us != 0) niced += "; link slice " + std::to_string(options.link_slice_us) + " us";
    if (options.drainer_slice_us != 0) niced += "; drainer slice " + std::to_string(options.drainer_slice_us) + " us";
    niced += "; " + stranger_cpus_text();
    std::printf("Phone link disturbed, on loopback: %d phones x %d reports/s for %.1f s a phase, %s; soft descriptor"
                " limit %zu%s\n\n",
                options.phones, options.rate, options.seconds, link_shape(options).c_str(), soft_descriptor_limit(),
                niced.c_str());
    using Disturb = std::string (*)(LinkUnderLoad&, std::stop_token);
    // The order matters: the first row has to be an undisturbed one, since every ratio in the
    // table is taken against it. The last row repeats it, to show whether the run itself drifted.
    const struct {
        char letter;  // 0: undisturbed, always run
        const char* name;
        Disturb disturb;
    } phases[] = {
        {0, "undisturbed", nullptr},
        {'a', "(a) QR pairing each second, 50 ms fsync", disturb_qr_pairings},
        {'b', "(b) Bluetooth name each 10 ms, 50 ms fsync", disturb_bluetooth_names},
        {'c', "(c) 4 clients of 65,535-byte hellos", disturb_long_hellos},
        {'d', "(d) 1,000 bare TLS handshakes/s", disturb_bare_handshakes},
        {'h', "(d) beside: the same to a bare TLS server", disturb_handshakes_elsewhere},
        {'e', "(e) 6,000 silent connects in 3 s", disturb_connect_storm},
        {'f', "(f) a forget, 50 ms fsync", disturb_forget},
        {'g', "(g) a datagram replayed 20,000 times", disturb_replay},
        {'s', "storm: connects, bad TLS, datagrams", disturb_storm},
        {0, "undisturbed again", nullptr},
    };
    std::vector<std::pair<const char*, DisturbedResult>> results;
    Errors errors;
    for (const auto& phase : phases) {
        // With phases "ah", four rows run: undisturbed, a, h and undisturbed again.
        if (phase.letter != 0 && options.phases.find(phase.letter) == std::string::npos) continue;
        // Stays empty for an undisturbed row, and disturbed_phase then starts no disturber.
        std::function<std::string(std::stop_token)> disturb;
        if (phase.disturb != nullptr) {
            disturb = [&link, f = phase.disturb](std::stop_token stop) { return f(*link, stop); };
        }
        results.emplace_back(phase.name, disturbed_phase(options, *link, errors, disturb));
    }
    link->stop();

    // A reference into the vector, so nothing may be appended to `results` from here on.
    const DisturbedResult& calm = results.front().second;
    std::printf("  %-42s %9s %9s %9s %7s %7s %7s %7s %8s %7s %7s %6s %6s %5s\n", "phase", "p50 us", "p99 us",
                "x calm", "gap ms", "send ms", "link ms", "idle ms", "max ms", "wait ms", "preempt", "ended", "lost",
                "fds");
    for (const auto& [name, r] : results) {
        // The smaller of the two is taken off because the counts are unsigned: 1,000 sent and 990
        // received is 10 lost, while 1,003 received gives 0 instead of wrapping to a huge number.
        const std::uint64_t lost = r.stream.sent - std::min(r.stream.sent, r.stream.received);
        std::printf("  %-42s %9.1f %9.1f %9.2f %7.2f %7.2f %7.2f %7.2f %8.2f %7.1f %7lld %6llu %6llu %5zu\n", name,
                    r.stream.one_way.p50_us, r.stream.one_way.p99_us,
                    ratio(r.stream.one_way.p99_us, calm.stream.one_way.p99_us),
                    static_cast<double>(r.gaps.arrival) / 1e6, static_cast<double>(r.gaps.send) / 1e6,
                    static_cast<double>(r.gaps.link) / 1e6, static_cast<double>(r.idle_gap_ns) / 1e6,
                    r.stream.one_way.max_us / 1000.0, static_cast<double>(r.link_waits.waited_ns) / 1e6,
                    (long long)r.link_waits.preempted,
                    (unsigned long long)r.others_ended, (unsigned long long)lost, r.peak_descriptors);
        // The note goes on a line of its own under the phase's figures, with the name column left
        // blank.
        if (!r.note.empty()) std::printf("  %-42s %s\n", "", r.note.c_str());
    }
    std::printf("\n  x calm: p99 against the first undisturbed phase; gap: the longest time between two reports of"
                " one phone arriving (1 ms apart when due); send: the longest between two of one phone written (the"
                " bench's own threads); link: the longest arrival gap with the writers' lateness taken out (each report"
                " as if written on time, with its own one-way time); idle: the longest a"
                " thread that only sleeps 1 ms at a time went without running (the machine's own stalls); wait: how long"
                " the link thread was ready to run but waited for a CPU, over the phase; preempt: how often it was"
                " pre-empted; fds: the process's peak open descriptors\n");
    // One Errors served all the phases, so these counts are for the whole run and not for a single
    // row.
    errors.print("link stream error");
    return 0;
}

}  // namespace mirevo::link_load
