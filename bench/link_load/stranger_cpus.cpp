/*
 * Divides the CPUs this process may use between the bench and the strangers, and keeps the result
 * in one process-wide object. That object has no lock, so the division must be complete before
 * other threads read it. Afterwards one function moves its calling thread by it and another puts
 * it into words; both take an empty stranger list to mean that nothing was divided.
 */
#include "bench/link_load/stranger_cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <vector>

namespace mirevo::link_load {
namespace {

struct Split {
    cpu_set_t strangers{};
    std::vector<int> stranger_list;
    std::vector<int> bench_list;
};

Split& split() {
    static Split instance;
    return instance;
}

// "0-11" or "3,5,7-9".
std::string ranges(const std::vector<int>& cpus) {
    std::string text;
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        if (!text.empty()) text += ',';
        text += std::to_string(cpus[i]);
        if (j > i) text += '-' + std::to_string(cpus[j]);
        i = j + 1;
    }
    return text;
}

}  // namespace

void set_aside_stranger_cpus(int count) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    const int total = static_cast<int>(cpus.size());
    // With 16 CPUs allowed, 16 / 5 sets 3 aside; with 8, the division gives 1 and the minimum
    // raises it to 2.
    if (count < 0) count = total >= 8 ? std::max(2, total / 5) : 0;
    if (count <= 0 || total - count < 2) return;
    Split& s = split();
    // The list is in ascending order, so CPUs 0-14 with a count of 3 leave 0-11 here and 12-14
    // below.
    s.bench_list.assign(cpus.begin(), cpus.end() - count);
    s.stranger_list.assign(cpus.end() - count, cpus.end());
    cpu_set_t bench;
    CPU_ZERO(&bench);
    for (int cpu : s.bench_list) CPU_SET(cpu, &bench);
    CPU_ZERO(&s.strangers);
    for (int cpu : s.stranger_list) CPU_SET(cpu, &s.strangers);
    if (::sched_setaffinity(0, sizeof bench, &bench) != 0) {
        // The calling thread kept its old CPUs, so the recorded split is dropped and
        // run_as_stranger() moves nobody.
        s = Split{};
    }
}

void run_as_stranger() {
    const Split& s = split();
    if (s.stranger_list.empty()) return;
    (void)::sched_setaffinity(0, sizeof s.strangers, &s.strangers);
}

std::string stranger_cpus_text() {
    const Split& s = split();
    if (s.stranger_list.empty()) return "strangers share every CPU";
    return "strangers on CPUs " + ranges(s.stranger_list) + ", the bench on " + ranges(s.bench_list);
}

}  // namespace mirevo::link_load
