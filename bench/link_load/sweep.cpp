/*
 * Runs the stream phase at five growing phone counts, first against the floor and then against the
 * link, and prints one table row for each. Each step starts its own link, which both phases take,
 * so it is stopped only after the second. A step that falls behind does not end the sweep; a link
 * that fails to start does, with status 1. The first count at which each side fell behind goes
 * into the closing summary.
 */
#include <cstdio>
#include <optional>
#include <string>

#include "bench/link_load/errors.hpp"
#include "bench/link_load/figures.hpp"
#include "bench/link_load/link_under_load.hpp"
#include "bench/link_load/phases.hpp"
#include "bench/link_load/runs.hpp"

namespace mirevo::link_load {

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
        auto link = start_link(options);
        if (!link) return 1;
        Errors floor_errors;
        const StreamResult floor = floor_stream_phase(options, *link, floor_errors);
        Errors link_errors;
        const StreamResult linked = link_stream_phase(options, *link, link_errors);
        link->stop();
        // The link has one condition more than the floor: a session that ended while the phones
        // were sending makes the row NO, even with the reports delivered.
        const bool link_up = kept_up(linked, options) && link_errors.total() == 0 && linked.sessions_ended == 0;
        const bool floor_up = kept_up(floor, options) && floor_errors.total() == 0;
        // Only the first failing count is kept: a NO at 32 phones followed by one at 64 leaves 32.
        if (!link_up && !link_saturates) link_saturates = phones;
        if (!floor_up && !floor_saturates) floor_saturates = phones;
        // Offered is phones times rate, so 32 phones at a rate of 100 show 3200. The two ratios
        // divide the same link median by the floor's median after its hand-off and by its median
        // at the read.
        std::printf("  %6d %10.0f | %10.0f %10.1f %10.1f %5s | %10.0f %10.1f %10.1f %5s | %6.2f | %10.1f %6.2f\n",
                    phones, static_cast<double>(phones) * options.rate, linked.reports_per_second,
                    linked.one_way.p50_us, linked.one_way.p99_us, link_up ? "yes" : "NO", floor.reports_per_second,
                    floor.one_way.p50_us, floor.one_way.p99_us, floor_up ? "yes" : "NO",
                    ratio(linked.one_way.p50_us, floor.one_way.p50_us), floor.one_way_at_read.p50_us,
                    ratio(linked.one_way.p50_us, floor.one_way_at_read.p50_us));
        floor_errors.print("floor stream error");
        link_errors.print("link stream error");
    }
    // An empty value means that no step fell behind. The 128 in the text is the last count of the
    // loop above, so the two have to change together.
    const auto where = [](const std::optional<int>& at) {
        return at ? "falls behind at " + std::to_string(*at) + " phones" : std::string("keeps up to 128 phones");
    };
    std::printf("\n  link: %s; floor: %s (kept up: at least 98%% of the offered reports/s delivered, nothing"
                " dropped, p50 under 1 ms). The floor's p50 is taken after the hand-off to a thread on its own input"
                " channel; \"at read\" is the old stamp, at the echo server's read\n",
                where(link_saturates).c_str(), where(floor_saturates).c_str());
    return 0;
}

}  // namespace mirevo::link_load
