#pragma once
// Variables that this process sets for itself alone (a probe it keeps quiet until its windows
// exist), and the environment that the programs it starts get: the user's own, without them.
//
// Threads: any. set_for_this_process changes the environment, so it is called while the
// process has one thread; end_for_this_process only shortens it in place.
#include <string>
#include <vector>

namespace mirevo::platform {

// Sets `name` to `value` for this process unless the user has set it; whether it did.
bool set_for_this_process(const char* name, const char* value);
// Takes away a variable that set_for_this_process set; one the user set stays.
void end_for_this_process(const char* name);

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

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

}  // namespace mirevo::platform
