#pragma once
// A phone's own Bluetooth report (session frame kind 69): what its link carries, whether
// it is linked, and its Bluetooth name and bond, which the registry keeps.
#include <cstdint>
#include <span>
#include <string_view>

#include "core/server/server.hpp"

namespace mirevo {

// The phone's Bluetooth report (kind 69) for the session of that number, while it is
// registered: its "linked" goes to bt_linked (and marks the phone as one that tells its
// link), its name and bond to the registry (a missing name falls back to the stored one
// while the phone tells its link), its "carries" to bt_carries; PhoneChanged when any of
// the three changed. A payload that is not JSON is ignored. Takes the state lock; the
// registry's write is asked for after it, at most once a second for the phone
// (bluetooth_save_interval), and made on the registry's saver.
void apply_bluetooth_status(Server& server, std::uint64_t session_number, std::string_view phone_id,
                            std::span<const std::uint8_t> payload);

}  // namespace mirevo
