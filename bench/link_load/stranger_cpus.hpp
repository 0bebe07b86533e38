#pragma once

// Strangers are other machines. On loopback their half of the work (a client's TLS
// handshake, a storm's connects) would otherwise run on the CPUs that the server's threads
// are woken onto, a cost that no stranger in the world puts on the PC. So, on a machine with
// CPUs to spare, the disturbance phases give the strangers' processes and threads CPUs of
// their own, and the bench (the server, the phones, the drainer) keeps the rest.

#include <string>

namespace mirevo::link_load {

// Sets aside `count` CPUs of those this process may use (the highest), -1 for a fifth of
// them, at least 2, on a machine of 8 or more (else none), 0 for none; the calling thread,
// and so every thread it starts later, keeps the rest. Call before any thread is started.
// Nothing is set aside when fewer than two CPUs would be left.
void set_aside_stranger_cpus(int count);

// Moves the calling thread (or a child just forked) to the CPUs set aside; nothing when
// none were.
void run_as_stranger();

// "strangers on CPUs 12-14, the bench on 0-11" or "strangers share every CPU".
[[nodiscard]] std::string stranger_cpus_text();

}  // namespace mirevo::link_load
