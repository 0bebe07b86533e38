#pragma once
// A network laid out for the portable code: interfaces with their addresses, facts and
// categories, on the fake platform.
#include <memory>
#include <optional>
#include <string>

#include "app/network/adapters.hpp"
#include "platform/fake/fake_network_adapters.hpp"
#include "platform/fake/fake_network_profiles.hpp"

namespace mirevo::test {

struct Nic {
    std::string name;
    std::uint32_t index = 0;                 // 0: the system reports none
    platform::Ipv4Address address{};
    Hardware hardware = Hardware::yes;       // undetermined: no facts for the index
    std::uint32_t type = platform::if_type_ethernet;
    std::optional<std::int32_t> category = std::nullopt;  // the network's category, when one matches
    bool preferred = true;
};

class NetworkFixture {
public:
    NetworkFixture()
        : adapters_(std::make_shared<platform::FakeNetworkAdapters>()),
          profiles_(std::make_shared<platform::FakeNetworkProfiles>()) {}

    // Replaces the whole layout; the route address stays as set.
    NetworkFixture& lay_out(const std::vector<Nic>& nics) {
        std::vector<platform::InterfaceAddress> addresses;
        adapters_->clear_entries();
        for (const auto& nic : nics) {
            addresses.push_back({.name = nic.name,
                                 .index = nic.index == 0 ? std::nullopt : std::optional<std::uint32_t>(nic.index),
                                 .address = nic.address,
                                 .preferred = nic.preferred});
            if (nic.index != 0 && nic.hardware != Hardware::undetermined) {
                const std::string id = "if-" + std::to_string(nic.index);
                adapters_->set_entry(nic.index, {.hardware = nic.hardware == Hardware::yes, .type = nic.type, .id = id});
                if (nic.category) profiles_->set_category(id, *nic.category);
                else profiles_->clear(id);
            }
        }
        adapters_->set_addresses(std::move(addresses));
        return *this;
    }
    NetworkFixture& route(std::optional<platform::Ipv4Address> address) {
        adapters_->set_route(address);
        return *this;
    }

    [[nodiscard]] NetworkStatus status() const { return NetworkStatus(adapters_, profiles_); }
    [[nodiscard]] platform::FakeNetworkAdapters& adapters() { return *adapters_; }

private:
    std::shared_ptr<platform::FakeNetworkAdapters> adapters_;
    std::shared_ptr<platform::FakeNetworkProfiles> profiles_;
};

}  // namespace mirevo::test
