// Threads prepared as every thread of the program is: named, and with an alternate signal
// stack of their own.
#include "platform/named_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <string>
#include <thread>

namespace mirevo::platform {
namespace {

TEST(PreparedThreads, TakeTheirNameCutToWhatTheSystemKeepsAndOneAlternateStack) {
    const struct {
        const char* name;
        const char* kept;
    } cases[] = {
        {"mv-short", "mv-short"},
        {"mv-exactly-15ch", "mv-exactly-15ch"},
        // The system refuses a longer name outright; it is cut instead of lost.
        {"mv-a-name-longer-than-that", "mv-a-name-longe"},
    };
    for (const auto& c : cases) {
        std::string name;
        stack_t first{};
        stack_t again{};
        std::thread([&] {
            prepare_named_thread(c.name);
            char text[32] = {};
            ::pthread_getname_np(::pthread_self(), text, sizeof text);
            name = text;
            ::sigaltstack(nullptr, &first);
            prepare_named_thread(c.name);
            ::sigaltstack(nullptr, &again);
        }).join();
        EXPECT_EQ(name, c.kept);
        EXPECT_EQ(first.ss_flags & SS_DISABLE, 0) << c.name;
        EXPECT_EQ(first.ss_size, alternate_signal_stack_bytes) << c.name;  // ours, not a sanitizer's
        EXPECT_EQ(again.ss_sp, first.ss_sp) << "a second call keeps the stack";
    }
}

}  // namespace
}  // namespace mirevo::platform
