#include "platform/child_environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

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

ChildEnvironment::ChildEnvironment() {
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

}  // namespace mirevo::platform
