/*
 * Writes a network as a JSON object whose keys keep their insertion order, or null when there is
 * none.
 */
#include "app/network/network_json.hpp"

namespace mirevo {

nlohmann::ordered_json network_json(const std::optional<Network>& network) {
    if (!network) return nullptr;
    nlohmann::ordered_json object;
    object["profile"] = network->profile;
    object["medium"] = network->medium;
    object["adapter"] = network->adapter;
    return object;
}

}  // namespace mirevo
