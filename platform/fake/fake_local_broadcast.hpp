#pragma once
// Interfaces that a test lays out, and a record of every datagram the code asked to send,
// which goes nowhere. A test can make the socket fail for chosen targets. Thread-safe.
#include <mutex>
#include <set>

#include "platform/local_broadcast.hpp"

namespace mirevo::platform {

class FakeLocalBroadcast final : public LocalBroadcast {
public:
    struct Sent {
        Ipv4Address to{};
        std::uint16_t port = 0;
        std::string bytes;
        bool operator==(const Sent&) const = default;
    };

    std::optional<std::vector<Ipv4Interface>> ipv4_interfaces() const override {
        std::lock_guard lock(mutex_);
        return interfaces_;
    }
    std::expected<void, std::string> send_datagram(const Ipv4Address& to, std::uint16_t port,
                                                   std::string_view bytes) override {
        std::lock_guard lock(mutex_);
        attempts_.push_back({to, port, std::string(bytes)});
        if (failing_.contains(to)) return std::unexpected(std::string("Address family not supported (os error 97)"));
        sent_.push_back({to, port, std::string(bytes)});
        return {};
    }

    // None: the listing fails.
    void set_interfaces(std::optional<std::vector<Ipv4Interface>> interfaces) {
        std::lock_guard lock(mutex_);
        interfaces_ = std::move(interfaces);
    }
    // Sockets for datagrams to this address cannot be opened.
    void fail_socket_for(const Ipv4Address& to) {
        std::lock_guard lock(mutex_);
        failing_.insert(to);
    }
    // Every datagram asked for, failed ones included, in order.
    [[nodiscard]] std::vector<Sent> attempts() const {
        std::lock_guard lock(mutex_);
        return attempts_;
    }
    // The datagrams that went out, in order.
    [[nodiscard]] std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::vector<Ipv4Interface>> interfaces_ = std::vector<Ipv4Interface>{};
    std::set<Ipv4Address> failing_;
    std::vector<Sent> attempts_;
    std::vector<Sent> sent_;
};

}  // namespace mirevo::platform
