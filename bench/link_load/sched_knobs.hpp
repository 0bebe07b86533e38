#pragma once

// Scheduler settings for the calling thread, for measuring what each does to the link's
// figures (--runtime-batch, --runtime-idle, --receiver-batch, --link-slice, --drainer-slice).
// None needs a privilege. Each says on standard error why it could not be set.

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace mirevo::link_load {

// SCHED_BATCH: its wakeups never pre-empt the thread running where it lands. SCHED_IDLE: it
// runs only where nothing else wants the CPU, and any other thread pre-empts it. With pid
// 0, Linux sets the calling thread alone, its nice value kept.
inline void set_policy(int policy, const char* name) {
    const sched_param param{};
    if (::sched_setscheduler(0, policy, &param) != 0) {
        std::fprintf(stderr, "bench_link_load: %s: ", name);
        std::perror(nullptr);
    }
}

// A scheduler slice of its own (0 keeps the kernel's): a shorter one gives the thread's
// wakeups earlier deadlines, so they pre-empt threads of the usual slice. glibc has no
// wrapper for sched_setattr; its struct, whose header clashes with <sched.h>, is here.
inline void set_slice(int slice_us) {
    if (slice_us == 0) return;
    struct {
        std::uint32_t size;
        std::uint32_t sched_policy;
        std::uint64_t sched_flags;
        std::int32_t sched_nice;
        std::uint32_t sched_priority;
        std::uint64_t sched_runtime;
        std::uint64_t sched_deadline;
        std::uint64_t sched_period;
    } attr{};
    attr.size = sizeof attr;
    attr.sched_policy = SCHED_OTHER;
    attr.sched_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    attr.sched_runtime = static_cast<std::uint64_t>(slice_us) * 1000;
    if (::syscall(SYS_sched_setattr, 0, &attr, 0) != 0) std::perror("bench_link_load: sched_setattr");
}

}  // namespace mirevo::link_load
