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

namespace mirevo {

using PanicHook = std::function<void(std::string_view thread, std::exception_ptr error)>;

void set_panic_hook(PanicHook hook);

// The exception's text: what() of a std::exception, else "panic".
[[nodiscard]] std::string panic_payload(std::exception_ptr error);

// Writes the panic to standard error and hands it to the hook; never throws.
void report_panic(std::string_view thread, std::exception_ptr error) noexcept;

}  // namespace mirevo
