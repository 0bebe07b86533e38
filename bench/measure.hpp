#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace mirevo {

// The first three fields of /proc/loadavg, or "?" where there is none: figures from a
// busy machine say so.
inline std::string load_average() {
    std::FILE* file = std::fopen("/proc/loadavg", "r");
    if (file == nullptr) return "?";
    double one = 0, five = 0, fifteen = 0;
    const int got = std::fscanf(file, "%lf %lf %lf", &one, &five, &fifteen);
    std::fclose(file);
    if (got != 3) return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

// A CPU-time clock's reading in nanoseconds, or 0 where it cannot be read.
inline std::int64_t cpu_clock_ns(clockid_t clock) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// CPU time of a live thread of this process, read from any thread.
inline std::int64_t thread_cpu_ns(pthread_t thread) {
    clockid_t clock{};
    if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
    return cpu_clock_ns(clock);
}

}  // namespace mirevo
