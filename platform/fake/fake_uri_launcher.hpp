#pragma once
// Records the URIs it was asked to open instead of starting anything; a test can make it
// refuse. Thread-safe.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/uri_launcher.hpp"

namespace mirevo::platform {

class FakeUriLauncher final : public UriLauncher {
public:
    std::expected<void, std::string> open(std::string_view uri) override {
        std::lock_guard lock(mutex_);
        opened_.emplace_back(uri);
        if (refusal_) return std::unexpected(*refusal_);
        return {};
    }

    // Every later open fails with this text (none: they succeed again).
    void refuse_with(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(text);
    }
    // Every URI asked for, refused ones included, in order.
    [[nodiscard]] std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    std::optional<std::string> refusal_;
};

}  // namespace mirevo::platform
