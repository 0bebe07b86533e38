#pragma once

// The load driver's runs, one for each way it is started; each prints its figures and
// returns the process's exit status.

#include "bench/link_load/options.hpp"

namespace mirevo::link_load {

// The stream and handshake phases of the link beside those of its floors.
int run_all(const Options& options);

// The stream phases at 8, 16, 32, 64 and 128 phones, link and floor side by side.
int sweep(Options options);

// One side's handshake phase alone, for a profiler that counts that side's instructions.
int run_handshakes_only(const Options& options);

// The stream phase beside each disturbance.
int run_disturbances(const Options& options);

}  // namespace mirevo::link_load
