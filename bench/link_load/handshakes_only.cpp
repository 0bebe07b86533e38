/*
 * Measures one kind of handshake by itself, the link's, the canned exchange's or the plain
 * floor's, optionally while another process keeps CPUs busy. The busy process is forked first,
 * then the link is started, the chosen phase runs, and the link is stopped before the figures are
 * printed. The link is started for the floor kinds too, since their phases take it as an argument.
 * The spinning child lives until the function returns on any path.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/link_load/errors.hpp"
#include "bench/link_load/figures.hpp"
#include "bench/link_load/link_under_load.hpp"
#include "bench/link_load/phases.hpp"
#include "bench/link_load/runs.hpp"

namespace mirevo::link_load {
namespace {

// A process whose `threads` spin until it is killed: every CPU kept busy by other work.
class BusyProcess {
public:
    // Only the child gets past the second return, and it never leaves this constructor. With no
    // threads asked for, or when fork fails, pid_ is -1 and the destructor has nothing to end.
    explicit BusyProcess(int threads) {
        if (threads <= 0) return;
        pid_ = ::fork();
        if (pid_ != 0) return;
        std::vector<std::thread> spinners;
        for (int i = 0; i < threads; ++i) {
            spinners.emplace_back([] {
                // The volatile counter keeps the compiler from dropping a loop that has no other
                // effect.
                for (volatile unsigned long n = 0;; n = n + 1) {
                }
            });
        }
        // pause() returns after a handled signal, hence the loop. Leaving it would destroy
        // joinable threads, which ends in std::terminate.
        for (;;) ::pause();
    }
    // A copy would kill and wait for the same pid a second time.
    BusyProcess(const BusyProcess&) = delete;
    BusyProcess& operator=(const BusyProcess&) = delete;
    ~BusyProcess() {
        // Needed before kill: a pid of -1 would signal every process it may reach, and 0 its own
        // process group.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

}  // namespace

int run_handshakes_only(const Options& options) {
    // Forked before the link starts any thread, so the child is a copy of one thread only.
    const BusyProcess busy(options.busy_threads);
    auto link = start_link(options);
    if (!link) return 1;
    const bool of_link = options.only == Options::Only::LinkHandshakes;
    const bool exchanges = options.only == Options::Only::ExchangeHandshakes;
    Errors errors;
    // Any other value of `only` falls through to the plain floor on one thread.
    const HandshakeResult result = of_link     ? link_handshake_phase(options, *link, errors)
                                   : exchanges ? exchange_handshake_phase(options, *link, errors)
                                               : floor_handshake_phase(options, *link, 1, errors);
    link->stop();
    const std::string shape = of_link ? link_shape(options) : "1 server io thread";
    const std::string busy_text =
        options.busy_threads > 0 ? "; " + std::to_string(options.busy_threads) + " threads of another process busy" : "";
    std::printf("%s handshakes alone: %d phones for %.1f s, %s (io threads run %s)%s\n",
                of_link ? "Link" : exchanges ? "Bare TLS with the link's exchanges," : "Bare TLS", options.phones,
                options.handshake_seconds, shape.c_str(), of_link ? "run_link_io" : "run_floor_io", busy_text.c_str());
    std::printf("  handshakes %llu in %.2f s; server CPU %.1f ms, %.3f ms per handshake; connect-to-close p50 %.2f ms,"
                " p99 %.2f ms\n",
                (unsigned long long)result.done, result.seconds, result.server_cpu_ms, per_handshake(result),
                result.connect.p50_us / 1000.0, result.connect.p99_us / 1000.0);
    errors.print(of_link ? "link handshake error" : "floor handshake error");
    return 0;
}

}  // namespace mirevo::link_load
