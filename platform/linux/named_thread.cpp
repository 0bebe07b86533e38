#include "platform/named_thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstring>

namespace mirevo::platform {
namespace {

// Mapped, not allocated and zeroed: its pages take no memory until a signal runs on them,
// and each of the program's threads has one.
struct AlternateStack {
    void* memory = nullptr;
    ~AlternateStack() {
        if (memory == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(memory, alternate_signal_stack_bytes);
    }
};

}  // namespace

void prepare_alternate_signal_stack() noexcept {
    thread_local AlternateStack stack;
    if (stack.memory != nullptr) return;
    void* memory = ::mmap(nullptr, alternate_signal_stack_bytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t alternate{};
    alternate.ss_sp = memory;
    alternate.ss_size = alternate_signal_stack_bytes;
    if (::sigaltstack(&alternate, nullptr) != 0) {
        ::munmap(memory, alternate_signal_stack_bytes);
        return;
    }
    stack.memory = memory;
}

void prepare_named_thread(const char* name) noexcept {
    // The system refuses a longer name outright rather than cutting it.
    char kept[thread_name_bytes + 1] = {};
    std::strncpy(kept, name, thread_name_bytes);
    ::pthread_setname_np(::pthread_self(), kept);
    prepare_alternate_signal_stack();
}

bool run_on_spare_cpu_time() noexcept {
    // SCHED_IDLE: with pid 0 Linux sets the calling thread alone. No privilege is needed to
    // lower a thread's own policy.
    const sched_param param{};
    return ::sched_setscheduler(0, SCHED_IDLE, &param) == 0;
}

}  // namespace mirevo::platform
