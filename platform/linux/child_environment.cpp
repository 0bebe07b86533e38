#include "platform/child_environment.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/os_error.hpp"

extern char** environ;

namespace mirevo::platform {
namespace {

struct OwnVariables {
    std::mutex mutex;
    std::vector<std::string> names;  // set by this process and not ended
};

OwnVariables& own_variables() {
    static OwnVariables variables;
    return variables;
}

// The user's soft descriptor limit, once this process has raised its own.
struct UserLimit {
    std::mutex mutex;
    bool raised = false;
    rlimit user{};
};

UserLimit& user_limit() {
    static UserLimit limit;
    return limit;
}

}  // namespace

bool set_for_this_process(const char* name, const char* value) {
    OwnVariables& own = own_variables();
    std::lock_guard lock(own.mutex);
    if (std::getenv(name) != nullptr) return false;  // the user's, or set already
    if (::setenv(name, value, 0) != 0) return false;
    own.names.emplace_back(name);
    return true;
}

void end_for_this_process(const char* name) {
    OwnVariables& own = own_variables();
    std::lock_guard lock(own.mutex);
    const auto it = std::find(own.names.begin(), own.names.end(), name);
    if (it == own.names.end()) return;
    // Other threads run by now. Unsetting only shortens the environment in place and frees
    // nothing.
    ::unsetenv(name);
    own.names.erase(it);
}

std::expected<std::uint64_t, std::string> raise_descriptor_limit() {
    UserLimit& kept = user_limit();
    std::lock_guard lock(kept.mutex);
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return std::unexpected(os_error_text(errno));
    if (now.rlim_cur == now.rlim_max) return static_cast<std::uint64_t>(now.rlim_cur);
    const rlimit user = now;
    now.rlim_cur = now.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &now) != 0) return std::unexpected(os_error_text(errno));
    if (!kept.raised) {
        kept.user = user;
        kept.raised = true;
    }
    return static_cast<std::uint64_t>(now.rlim_cur);
}

ChildEnvironment::ChildEnvironment() {
    {
        UserLimit& kept = user_limit();
        std::lock_guard lock(kept.mutex);
        raised_ = kept.raised;
        user_soft_ = kept.user.rlim_cur;
        hard_ = kept.user.rlim_max;
    }
    OwnVariables& own = own_variables();
    {
        std::lock_guard lock(own.mutex);
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const std::string_view name = text.substr(0, text.find('='));
            if (std::find(own.names.begin(), own.names.end(), name) != own.names.end()) continue;
            entries_.emplace_back(text);
        }
    }
    // Pointed at once every entry is in place: the strings no longer move.
    pointers_.reserve(entries_.size() + 1);
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
}

void ChildEnvironment::restore_limits() const noexcept {
    if (!raised_) return;
    const rlimit user{static_cast<rlim_t>(user_soft_), static_cast<rlim_t>(hard_)};
    (void)::setrlimit(RLIMIT_NOFILE, &user);
}

void ChildEnvironment::restore_limits_of(pid_t child) const noexcept {
    if (!raised_ || child <= 0) return;
    const rlimit user{static_cast<rlim_t>(user_soft_), static_cast<rlim_t>(hard_)};
    (void)::prlimit(child, RLIMIT_NOFILE, &user, nullptr);
}

}  // namespace mirevo::platform
