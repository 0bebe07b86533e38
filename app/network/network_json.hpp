#pragma once
// The network record as the view and the connection check write it.
#include <optional>

#include <nlohmann/json.hpp>

#include "app/network/adapters.hpp"

namespace mirevo {

// {"profile", "medium", "adapter"} in that order; null without a network.
[[nodiscard]] nlohmann::ordered_json network_json(const std::optional<Network>& network);

}  // namespace mirevo
