#pragma once
// Network changes that a test tells of. Thread-safe: the watcher thread asks while the test
// tells.
#include <mutex>
#include <utility>

#include "platform/network_changes.hpp"

namespace mirevo::platform {

class FakeNetworkChanges final : public NetworkChanges {
public:
    bool changed() override {
        std::lock_guard lock(mutex_);
        ++questions_;
        return std::exchange(pending_, false);
    }

    // The next question answers true.
    void tell() {
        std::lock_guard lock(mutex_);
        pending_ = true;
    }
    [[nodiscard]] int questions() const {
        std::lock_guard lock(mutex_);
        return questions_;
    }

private:
    mutable std::mutex mutex_;
    bool pending_ = true;  // like the system's: the first question is always yes
    int questions_ = 0;
};

}  // namespace mirevo::platform
