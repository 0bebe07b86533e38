// The network category stand-in: Linux desktops do not sort networks into public and
// private, so no interface has a category.
#include "platform/network_profiles.hpp"

namespace mirevo::platform {
namespace {

class UnknownNetworkProfiles final : public NetworkProfiles {
public:
    std::optional<std::int32_t> network_category(std::string_view) const override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<NetworkProfiles> create_network_profiles() { return std::make_shared<UnknownNetworkProfiles>(); }

}  // namespace mirevo::platform
