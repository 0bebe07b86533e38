/*
 * Answers category queries from a map that the setters edit under the same mutex, so an id without
 * an entry, or one that was cleared, gives none.
 */
#pragma once
// Network categories that a test assigns per interface id. Thread-safe.
#include <map>
#include <mutex>
#include <string>

#include "platform/network_profiles.hpp"

namespace mirevo::platform {

class FakeNetworkProfiles final : public NetworkProfiles {
public:
    std::optional<std::int32_t> network_category(std::string_view interface_id) const override {
        std::lock_guard lock(mutex_);
        // The map's default comparison takes only std::string keys, so the view is copied for the
        // lookup.
        const auto it = categories_.find(std::string(interface_id));
        if (it == categories_.end()) return std::nullopt;
        return it->second;
    }

    void set_category(const std::string& interface_id, std::int32_t category) {
        std::lock_guard lock(mutex_);
        categories_[interface_id] = category;
    }
    void clear(const std::string& interface_id) {
        std::lock_guard lock(mutex_);
        categories_.erase(interface_id);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::int32_t> categories_;
};

}  // namespace mirevo::platform
