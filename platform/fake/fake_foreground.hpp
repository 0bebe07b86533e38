#pragma once
// A foreground window that a test sets up: whether there is one, whether it runs elevated,
// the path of its program, and how often elevation was asked. Thread-safe: the input thread
// and the refusal watcher may ask while the test changes it.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foreground.hpp"

namespace mirevo::platform {

class FakeForeground final : public Foreground {
public:
    bool has_foreground_window() const override { return present_.load(); }
    bool foreground_is_elevated() const override {
        ++elevation_queries_;
        return present_.load() && elevated_.load();
    }
    std::optional<std::string> foreground_program_path() const override {
        std::lock_guard lock(mutex_);
        if (!present_.load()) return std::nullopt;
        return path_;
    }

    void set_present(bool present) { present_ = present; }
    void set_elevated(bool elevated) { elevated_ = elevated; }
    void set_program_path(std::optional<std::string> path) {
        std::lock_guard lock(mutex_);
        path_ = std::move(path);
    }
    [[nodiscard]] int elevation_queries() const { return elevation_queries_.load(); }

private:
    std::atomic<bool> present_{true};
    std::atomic<bool> elevated_{false};
    mutable std::atomic<int> elevation_queries_{0};
    mutable std::mutex mutex_;
    std::optional<std::string> path_;
};

}  // namespace mirevo::platform
