/*
 * Turns measured values into the text of the tables and headings; apart from the printing of a
 * row, the functions only compute and return.
 */
#include "bench/link_load/figures.hpp"

#include <cstdio>

#include "core/server/run_task.hpp"

namespace mirevo::link_load {

// Without a floor to compare with the result is 0, so a table shows 0.00 and not infinity.
double ratio(double value, double floor) { return floor > 0 ? value / floor : 0; }

void print_row(const char* name, double link, double floor, const char* unit, const char* goal, const char* verdict) {
    std::printf("  %-34s %12.2f %12.2f %8.2fx  %-8s %-22s %s\n", name, link, floor, ratio(link, floor), unit, goal,
                verdict);
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

double per_handshake(const HandshakeResult& handshakes) {
    // No handshake done gives 0 instead of a division by zero.
    return handshakes.done > 0 ? handshakes.server_cpu_ms / static_cast<double>(handshakes.done) : 0.0;
}

std::string link_shape(const Options& options) {
    const int t = options.io_threads;
    if (options.shared) return std::to_string(t) + " server io thread" + (t == 1 ? "" : "s") + " on one io_context";
    return std::to_string(t) + " link thread" + (t == 1 ? "" : "s") +
           " (each attached session pinned to one), the accept loop and a second's first " +
           std::to_string(RunTaskOptions{}.usual_handshakes_per_second) +
           " handshakes on a runtime of 2 threads, the rest on 2 threads of " +
           (options.handshakes_usual_share ? "the usual share" : "spare CPU time only");
}

}  // namespace mirevo::link_load
