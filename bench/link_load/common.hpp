#pragma once

// What every part of the phone link's load driver shares: its clocks, the frame it writes
// and the awaitable that reports errors instead of throwing them.

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "bench/measure.hpp"
#include "tests/support/test_phone.hpp"

namespace mirevo::link_load {

using SteadyClock = std::chrono::steady_clock;
using test::Millis;
using test::TestPhone;
constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::uint8_t report_frame_kind = 17;
constexpr std::uint8_t keyboard_report_kind = 1;
constexpr std::size_t keyboard_report_bytes = 9;

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// Sleeps in short steps until the steady clock reaches `at` (ns).
inline void sleep_until_ns(std::int64_t at) {
    while (now_ns() < at) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

inline std::int64_t threads_cpu_ns(const std::vector<pthread_t>& threads) {
    std::int64_t sum = 0;
    for (pthread_t thread : threads) sum += thread_cpu_ns(thread);
    return sum;
}

// The handles of running threads, for reading their CPU clocks.
template <class Threads>
std::vector<pthread_t> handles_of(Threads& threads) {
    std::vector<pthread_t> out;
    for (auto& thread : threads) out.push_back(thread.native_handle());
    return out;
}

}  // namespace mirevo::link_load
