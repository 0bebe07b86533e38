#pragma once

// How the scheduler treats the calling thread. The runtime's threads run strangers' work
// (accepts, TLS, hellos): as batch threads they never cut in on a thread they wake beside,
// such as the link thread, whose phones feel every delay. Neither needs a privilege.

#include <chrono>
#include <expected>
#include <string>

namespace mirevo {

// The calling thread becomes a batch thread (its nice value kept): it runs as before when a
// CPU is free, but waking it never pre-empts the thread running on that CPU.
std::expected<void, std::string> make_thread_batch();

// The calling thread back to the normal policy.
std::expected<void, std::string> make_thread_normal();

// True when the calling thread is a batch thread.
bool thread_is_batch();

}  // namespace mirevo
