#pragma once
// A notifier that records what it was asked to show and withdraw, and keeps the one
// notification per tag that a notification service would show. Thread-safe.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifications.hpp"

namespace mirevo::platform {

class FakeNotifier final : public Notifier {
public:
    void show(const Notification& notification) override {
        std::lock_guard lock(mutex_);
        shown_.push_back(notification);
        if (notification.tag) on_screen_[*notification.tag] = notification;
    }
    void withdraw(std::string_view tag) override {
        std::lock_guard lock(mutex_);
        withdrawn_.emplace_back(tag);
        on_screen_.erase(std::string(tag));
    }
    void drain() override {}

    // Every notification shown, in order.
    [[nodiscard]] std::vector<Notification> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    // Every tag withdrawn, in order.
    [[nodiscard]] std::vector<std::string> withdrawn() const {
        std::lock_guard lock(mutex_);
        return withdrawn_;
    }
    // The notification that is up under `tag`, if any.
    [[nodiscard]] std::optional<Notification> on_screen(const std::string& tag) const {
        std::lock_guard lock(mutex_);
        const auto found = on_screen_.find(tag);
        if (found == on_screen_.end()) return std::nullopt;
        return found->second;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Notification> shown_;
    std::vector<std::string> withdrawn_;
    std::map<std::string, Notification> on_screen_;
};

}  // namespace mirevo::platform
