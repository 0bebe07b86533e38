#pragma once
// Network interfaces that a test lays out: the addresses in the order the "system" lists
// them, the facts per interface index, and the route address. Thread-safe: the network
// watcher may ask while the test changes the layout.
#include <map>
#include <mutex>

#include "platform/network_adapters.hpp"

namespace mirevo::platform {

class FakeNetworkAdapters final : public NetworkAdapters {
public:
    std::vector<InterfaceAddress> interface_addresses() const override {
        std::lock_guard lock(mutex_);
        return addresses_;
    }
    std::optional<InterfaceEntry> interface_entry(std::uint32_t index) const override {
        std::lock_guard lock(mutex_);
        ++entry_queries_;
        const auto it = entries_.find(index);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    std::optional<Ipv4Address> route_local_address() const override {
        std::lock_guard lock(mutex_);
        return route_;
    }

    void set_addresses(std::vector<InterfaceAddress> addresses) {
        std::lock_guard lock(mutex_);
        addresses_ = std::move(addresses);
    }
    void set_entry(std::uint32_t index, InterfaceEntry entry) {
        std::lock_guard lock(mutex_);
        entries_[index] = std::move(entry);
    }
    void clear_entries() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }
    void set_route(std::optional<Ipv4Address> route) {
        std::lock_guard lock(mutex_);
        route_ = route;
    }
    [[nodiscard]] int entry_queries() const {
        std::lock_guard lock(mutex_);
        return entry_queries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<InterfaceAddress> addresses_;
    std::map<std::uint32_t, InterfaceEntry> entries_;
    std::optional<Ipv4Address> route_;
    mutable int entry_queries_ = 0;
};

}  // namespace mirevo::platform
