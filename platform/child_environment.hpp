#pragma once
// Variables that this process sets for itself alone (a probe it keeps quiet until its windows
// exist), and the environment that the programs it starts get: the user's own, without them.
// The same for the limit on open descriptors: this process raises its soft limit to the hard
// one (a storm of connections must not leave it without a descriptor for its files), and the
// programs it starts get the user's own limit back.
//
// Threads: any. set_for_this_process changes the environment, and raise_descriptor_limit
// the limit, so they are called while the process has one thread; end_for_this_process only
// shortens the environment in place.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace mirevo::platform {

// Sets `name` to `value` for this process unless the user has set it; whether it did.
bool set_for_this_process(const char* name, const char* value);
// Takes away a variable that set_for_this_process set; one the user set stays.
void end_for_this_process(const char* name);

// Raises this process's soft RLIMIT_NOFILE to its hard limit and keeps the soft limit that
// it found, the user's, for the programs it starts; a second call raises nothing more and
// keeps the first one's. The soft limit now, or the OS error (nothing changes then).
std::expected<std::uint64_t, std::string> raise_descriptor_limit();

// The environment of a program this one starts: every variable of this process except those
// that set_for_this_process set and that are still set. A copy, taken when it is made, so
// that it can be handed to posix_spawn or, made before a fork, to execve in the child.
class ChildEnvironment {
public:
    ChildEnvironment();
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;

    // NULL-ended, valid while this object lives.
    [[nodiscard]] char* const* get() const noexcept { return pointers_.data(); }

    // The user's descriptor limit back, for a program about to be exec'd in this process (a
    // forked child, or this process replacing itself): one setrlimit, safe after a fork.
    void restore_limits() const noexcept;
    // The same for a child that posix_spawn started already: it gets the user's limit from
    // here, as soon as the spawn returns (before the child's program has done more than
    // begin).
    void restore_limits_of(pid_t child) const noexcept;

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
    bool raised_ = false;  // this process raised its limit: the user's differs
    std::uint64_t user_soft_ = 0;
    std::uint64_t hard_ = 0;
};

}  // namespace mirevo::platform
