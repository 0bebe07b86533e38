#pragma once

// How the runs print their figures.

#include <string>

#include "bench/link_load/options.hpp"
#include "bench/link_load/phases.hpp"

namespace mirevo::link_load {

double ratio(double value, double floor);

// One row of the figures' table: the link's, the floor's and their ratio.
void print_row(const char* name, double link, double floor, const char* unit, const char* goal = "",
               const char* verdict = "");

const char* verdict(bool met);

// The server's CPU per handshake, in milliseconds.
double per_handshake(const HandshakeResult& handshakes);

// The threads that serve the link, for the figures' headings.
std::string link_shape(const Options& options);

}  // namespace mirevo::link_load
