#pragma once
// How a registered phone relates to an entry of the Bluetooth list: by the Bluetooth name
// that the phone told, which must be unique among the phones and carried by exactly one
// entry that can be told apart from the others.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/view.hpp"
#include "app/state/bt_phone.hpp"
#include "core/store/phone.hpp"

namespace mirevo {

class Server;

// The name of the phone app on the Bluetooth side, and the name an iPhone tells for it.
inline constexpr std::string_view app_bt_device_name = "MirevoX";
inline constexpr std::string_view iphone_bt_name = "iPhone";

// The non-empty bt_name of every phone, in registry order.
[[nodiscard]] std::vector<std::string> phone_bt_names(const std::vector<Phone>& phones);
[[nodiscard]] std::vector<std::string> phone_bt_names(const Server& server);
// The same, only of the phones that told bonded true: the names every scan is given.
[[nodiscard]] std::vector<std::string> bonded_phone_bt_names(const std::vector<Phone>& phones);
[[nodiscard]] std::vector<std::string> bonded_phone_bt_names(const Server& server);

// Unusable for an empty name or names list, a name not exactly once in `names`, a name on
// two entries, or an ambiguous entry; usable without an entry when none carries it.
[[nodiscard]] BtMatch match_bt_device(const std::vector<BtPhone>& entries, const std::vector<std::string>& names,
                                      std::string_view name);
// The entry of a usable match with an entry; null otherwise.
[[nodiscard]] const BtPhone* matched_bt_device(const std::vector<BtPhone>& entries,
                                               const std::vector<std::string>& names, std::string_view name);

// Whether a phone's Bluetooth link is up and serves input (its name matches an entry that
// is connected and has input), answered over one copy of the list and of the phones' names,
// so that every answer of one tray menu build comes from the same state.
class BtInputSnapshot {
public:
    BtInputSnapshot(std::optional<std::vector<BtPhone>> entries, const std::vector<Phone>& phones)
        : entries_(std::move(entries)), names_(phone_bt_names(phones)) {}
    [[nodiscard]] bool operator()(const Phone& phone) const;

private:
    std::optional<std::vector<BtPhone>> entries_;
    std::vector<std::string> names_;
};

// From `next` on, the first entry that can be unpaired, is connected, serves input and whose
// name no phone other than `me` claims; `next` moves past it, so a second call goes on
// after it. None (and `next` at the end) when there is no such entry.
[[nodiscard]] std::optional<std::size_t> find_unmatched_bt_device(const std::vector<BtPhone>& entries,
                                                                  std::size_t& next, const std::vector<Phone>& phones,
                                                                  const Phone& me);

}  // namespace mirevo
