#include "core/server/thread_policy.hpp"

#include <sched.h>

#include <cerrno>
#include <cstring>

namespace mirevo {
namespace {

// With pid 0, Linux's sched_setscheduler applies to the calling thread alone; the nice
// value stays as it was.
std::expected<void, std::string> set_policy(int policy, const char* what) {
    const sched_param param{};
    if (::sched_setscheduler(0, policy, &param) != 0) {
        return std::unexpected(std::string(what) + ": " + std::strerror(errno));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> make_thread_batch() { return set_policy(SCHED_BATCH, "a batch thread"); }

std::expected<void, std::string> make_thread_normal() { return set_policy(SCHED_OTHER, "a normal thread"); }

bool thread_is_batch() { return ::sched_getscheduler(0) == SCHED_BATCH; }

}  // namespace mirevo
