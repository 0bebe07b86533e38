#pragma once
// A UI event sink that records every emission, and fails on demand (a window being
// destroyed). Thread-safe: tasks and watchers emit from their own threads.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/ui_events.hpp"

namespace mirevo::test {

struct EmittedEvent {
    std::string event;
    nlohmann::json payload;
    std::optional<std::string> window;  // none: every window
    bool operator==(const EmittedEvent&) const = default;
};

class RecordingUiEvents final : public UiEventSink {
public:
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload,
                                          std::optional<std::string_view> window) override {
        std::lock_guard lock(mutex_);
        emitted_.push_back({std::string(event), payload,
                            window ? std::optional<std::string>(std::string(*window)) : std::nullopt});
        if (failure_) return std::unexpected(*failure_);
        return {};
    }

    void fail_with(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(error);
    }
    [[nodiscard]] std::vector<EmittedEvent> emitted() const {
        std::lock_guard lock(mutex_);
        return emitted_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<EmittedEvent> emitted_;
    std::optional<std::string> failure_;
};

}  // namespace mirevo::test
