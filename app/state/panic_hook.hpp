#pragma once
// Where a panic goes: an exception that ended a thread body or a runtime task (a broken
// invariant), after the unwinding has released its locks. It is always written to standard
// error with the thread's name; the hook that setup installs (crash reports) gets it too.
//
// Threads: report_panic from any thread; the hook is installed once, at setup, before the
// threads whose panics it should see are started. The hook must return quickly and never
// send on the calling thread (which may be the event loop).
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace mirevo {

using PanicHook = std::function<void(std::string_view thread, std::exception_ptr error)>;

void set_panic_hook(PanicHook hook);

// The exception's text: what() of a std::exception, else "panic".
[[nodiscard]] std::string panic_payload(std::exception_ptr error);

// Writes the panic to standard error and hands it to the hook; never throws.
void report_panic(std::string_view thread, std::exception_ptr error) noexcept;

// Gives the calling thread an alternate signal stack (64 KiB, freed when the thread ends), so
// that a stack overflow on it still reaches the fatal-signal handler. Once per thread; a
// thread does not inherit its starter's stack, so every thread the program starts calls it
// (platform/named_thread.hpp, which the platform's own threads use as well).
void prepare_thread_for_fatal_signals() noexcept;

// Starts `body` on a new thread named `name` (cut to 15 bytes) that has an alternate signal
// stack. An exception that ends `body` ends the program, as with any
// std::thread: bodies that may throw report it themselves. Throws std::system_error when no
// thread can be started.
[[nodiscard]] std::thread start_named_thread(const char* name, std::function<void()> body);

}  // namespace mirevo
