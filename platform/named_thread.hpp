#pragma once
// What every thread that the program starts does first, in platform/ as in the program
// above it: it takes its name (shown by debuggers, top and crash records) and its own
// alternate signal stack, so that a stack overflow on it still reaches the fatal-signal
// handler. A thread does not inherit its starter's alternate stack.

namespace mirevo::platform {

// The longest name the system keeps; a longer one is cut to it.
inline constexpr unsigned thread_name_bytes = 15;
// The size of a thread's alternate signal stack.
inline constexpr unsigned alternate_signal_stack_bytes = 64 * 1024;

// Gives the calling thread an alternate signal stack, freed when the thread ends. Once per
// thread: a later call keeps the stack it has. Without memory the thread goes without one.
void prepare_alternate_signal_stack() noexcept;

// Names the calling thread and prepares its alternate signal stack.
void prepare_named_thread(const char* name) noexcept;

// Lets the calling thread run only on CPU time that no other thread wants: any other thread
// woken where it runs takes the CPU from it at once, and a CPU that other work keeps busy
// gives it only a sliver. For work that anyone on the network can start (a connection's
// handshake), so that it never delays the threads that serve the phones. For the thread's
// life: an unprivileged thread cannot take its share back. False, with the thread as it
// was, when the system refuses.
bool run_on_spare_cpu_time() noexcept;

}  // namespace mirevo::platform
