/*
 * Turns the command line into an Options, writing each value straight into the caller's struct.
 * One loop first tries the flags that stand alone, then makes sure another argument follows, then
 * reads the flags with a text value and last those with a number. The first bad argument ends it
 * with false, with the earlier flags already stored, so a caller should not use the struct after
 * that. A flag given twice keeps its last value.
 */
#include "bench/link_load/options.hpp"

#include <charconv>
#include <string_view>
#include <system_error>

namespace mirevo::link_load {
namespace {

// The whole text must be one number: "12" passes, while "12x", " 12" and an empty text fail.
// from_chars also accepts "inf" and "nan", which the callers' range checks then turn away.
bool parse_number(std::string_view text, double& out) {
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

}  // namespace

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
        if (flag == "--runtime-batch") {
            options.runtime_batch = true;
            continue;
        }
        if (flag == "--runtime-idle") {
            options.runtime_idle = true;
            continue;
        }
        if (flag == "--handshakes-usual-share") {
            options.handshakes_usual_share = true;
            continue;
        }
        if (flag == "--receiver-batch") {
            options.receiver_batch = true;
            continue;
        }
        if (flag == "--shared") {
            options.shared = true;
            continue;
        }
        // Flags from here on take a value, so "--phones" as the last argument fails here instead
        // of reading past the end of argv.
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
        if (flag == "--phases") {
            options.phases = argv[++i];
            if (options.phases.find_first_not_of("abcdefghs") != std::string::npos) return false;
            continue;
        }
        double value = 0;
        if (!parse_number(argv[++i], value)) return false;
        // The range is part of the match, so "--phones 2000" falls through to the final else and
        // is refused like an unknown flag. Checking before the cast keeps the conversion to int
        // defined; a fraction is cut off, so 8.9 phones become 8.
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
        } else if (flag == "--stranger-cpus" && value >= 0 && value <= 64) {
            options.stranger_cpus = static_cast<int>(value);
        } else if (flag == "--connect-every" && value >= 0 && value <= 60'000) {
            options.connect_every_ms = static_cast<int>(value);
        } else if (flag == "--busy-threads" && value >= 0 && value <= 1024) {
            options.busy_threads = static_cast<int>(value);
        } else if (flag == "--runtime-nice" && value >= 0 && value <= 19) {
            options.runtime_nice = static_cast<int>(value);
        } else if (flag == "--link-slice" && value >= 100 && value <= 100'000) {
            options.link_slice_us = static_cast<int>(value);
        } else if (flag == "--drainer-slice" && value >= 100 && value <= 100'000) {
            options.drainer_slice_us = static_cast<int>(value);
        } else {
            return false;
        }
    }
    // Checked after the loop, so the order of the two flags does not matter.
    return !(options.runtime_batch && options.runtime_idle);  // one policy or the other
}

}  // namespace mirevo::link_load
