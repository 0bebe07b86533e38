#include "app/state/panic_hook.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstddef>
#include <iostream>
#include <memory>
#include <mutex>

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

constexpr std::size_t alternate_stack_bytes = 64 * 1024;

// Mapped, not allocated and zeroed: its pages take no memory until a signal runs on them,
// and each of the program's threads has one.
struct AlternateStack {
    void* memory = nullptr;
    ~AlternateStack() {
        if (memory == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(memory, alternate_stack_bytes);
    }
};

}  // namespace

void set_panic_hook(PanicHook hook) {
    std::lock_guard lock(hook_mutex());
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
        std::cerr << "mirevo: thread '" << thread << "' panicked: " << panic_payload(error) << std::endl;
        if (in_hook) return;
        std::shared_ptr<const PanicHook> hook;
        {
            std::lock_guard lock(hook_mutex());
            hook = installed_hook();
        }
        if (!hook) return;
        in_hook = true;
        (*hook)(thread, error);
        in_hook = false;
    } catch (...) {
        in_hook = false;
    }
}

void prepare_thread_for_fatal_signals() noexcept {
    thread_local AlternateStack stack;
    if (stack.memory != nullptr) return;
    void* memory = ::mmap(nullptr, alternate_stack_bytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t alternate{};
    alternate.ss_sp = memory;
    alternate.ss_size = alternate_stack_bytes;
    if (::sigaltstack(&alternate, nullptr) != 0) {
        ::munmap(memory, alternate_stack_bytes);
        return;
    }
    stack.memory = memory;
}

std::thread start_named_thread(const char* name, std::function<void()> body) {
    return std::thread([name, body = std::move(body)] {
        ::pthread_setname_np(::pthread_self(), name);
        prepare_thread_for_fatal_signals();
        body();
    });
}

}  // namespace mirevo
