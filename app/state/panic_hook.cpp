/*
 * Writes a panic to standard error, then passes it to one process-wide hook kept behind a mutex. A
 * per-thread flag stops a hook that panics from being entered again on the same thread.
 * start_named_thread prepares the thread before its body runs, but catches nothing and does not
 * call report_panic itself.
 */
#include "app/state/panic_hook.hpp"

#include <iostream>
#include <memory>
#include <mutex>

#include "core/panic.hpp"
#include "platform/named_thread.hpp"

namespace mirevo {
namespace {

std::mutex& hook_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const PanicHook>& installed_hook() {
    static std::shared_ptr<const PanicHook> hook;
    return hook;
}

// Set while this thread is inside the hook: a panic raised by the hook itself goes to
// standard error only.
thread_local bool in_hook = false;

}  // namespace

void set_panic_hook(PanicHook hook) {
    std::lock_guard lock(hook_mutex());
    // An empty function is stored as null, so the pointer test in report_panic is enough to avoid
    // calling an empty std::function.
    installed_hook() = hook ? std::make_shared<const PanicHook>(std::move(hook)) : nullptr;
}

std::string panic_payload(std::exception_ptr error) {
    if (!error) return "panic";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "panic";
    }
}

void report_panic(std::string_view thread, std::exception_ptr error) noexcept {
    try {
        std::cerr << "mirevo: thread '" << thread << "' panicked";
        if (const auto place = panic_place(error)) std::cerr << " at " << *place;
        std::cerr << ": " << panic_payload(error) << std::endl;
        if (in_hook) return;
        std::shared_ptr<const PanicHook> hook;
        {
            std::lock_guard lock(hook_mutex());
            // The copy keeps the hook alive if another thread replaces it, and calling it outside
            // the lock lets it use set_panic_hook without a deadlock.
            hook = installed_hook();
        }
        if (!hook) return;
        in_hook = true;
        (*hook)(thread, error);
        in_hook = false;
    } catch (...) {
        // A hook that throws ends here; without the reset, later panics of this thread would not
        // reach it.
        in_hook = false;
    }
}

void prepare_thread_for_fatal_signals() noexcept { platform::prepare_alternate_signal_stack(); }

std::thread start_named_thread(const char* name, std::function<void()> body) {
    return std::thread([name, body = std::move(body)] {
        platform::prepare_named_thread(name);
        body();
    });
}

}  // namespace mirevo
