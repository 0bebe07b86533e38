/*
 * Ties registered phones to Bluetooth list entries by exact name and gives no match when a name
 * could mean more than one phone or entry. matched_bt_device holds that rule, and match_bt_device
 * builds on it to tell a missing entry from an unusable name. find_unmatched_bt_device goes the
 * other way, from an entry to the phones that might own it.
 */
#include "app/bluetooth/bt_match.hpp"

#include <algorithm>

#include "core/server/registry.hpp"

namespace mirevo {
namespace {

// Whether phone P claims the entry name N.
bool claims(const Phone& phone, std::string_view name) {
    // A told Bluetooth name decides alone; the phone's name and model count only when none was
    // told.
    if (!phone.bt_name.empty()) {
        return phone.bt_name == name || (name == app_bt_device_name && phone.bt_name == iphone_bt_name);
    }
    const std::string_view told = name == app_bt_device_name ? iphone_bt_name : name;
    return phone.name == told || phone.model == told;
}

}  // namespace

std::vector<std::string> phone_bt_names(const std::vector<Phone>& phones) {
    std::vector<std::string> names;
    for (const Phone& phone : phones) {
        if (!phone.bt_name.empty()) names.push_back(phone.bt_name);
    }
    return names;
}

std::vector<std::string> phone_bt_names(const Server& server) { return phone_bt_names(phones_snapshot(server)); }

bool BtInputSnapshot::operator()(const Phone& phone) const {
    if (!entries_ || phone.bt_name.empty()) return false;
    const BtPhone* entry = matched_bt_device(*entries_, names_, phone.bt_name);
    return entry != nullptr && entry->connected && entry->input;
}

std::vector<std::string> bonded_phone_bt_names(const std::vector<Phone>& phones) {
    std::vector<std::string> names;
    for (const Phone& phone : phones) {
        // bt_bonded is optional: a phone that has told nothing about its bond is left out, like
        // one that told false.
        if (!phone.bt_name.empty() && phone.bt_bonded == true) names.push_back(phone.bt_name);
    }
    return names;
}

std::vector<std::string> bonded_phone_bt_names(const Server& server) {
    return bonded_phone_bt_names(phones_snapshot(server));
}

const BtPhone* matched_bt_device(const std::vector<BtPhone>& entries, const std::vector<std::string>& names,
                                 std::string_view name) {
    if (names.empty() || name.empty()) return nullptr;
    // Two phones that both tell "iPhone" give a count of 2, so neither is matched.
    if (std::count(names.begin(), names.end(), name) != 1) return nullptr;
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const BtPhone& entry) { return entry.name == name; });
    if (found == entries.end()) return nullptr;
    if (std::find_if(std::next(found), entries.end(), [&](const BtPhone& entry) { return entry.name == name; }) !=
        entries.end()) {
        return nullptr;
    }
    // The pointer leads into `entries` and lasts only as long as that vector stays unchanged.
    return found->ambiguous ? nullptr : &*found;
}

BtMatch match_bt_device(const std::vector<BtPhone>& entries, const std::vector<std::string>& names,
                        std::string_view name) {
    if (names.empty() || name.empty()) return BtMatch::unusable;
    if (std::count(names.begin(), names.end(), name) != 1) return BtMatch::unusable;
    const bool carried =
        std::any_of(entries.begin(), entries.end(), [&](const BtPhone& entry) { return entry.name == name; });
    if (!carried) return BtMatch::usable_without_entry;
    // Some entry carries the name here, so null means a second entry with it or an ambiguous one.
    return matched_bt_device(entries, names, name) != nullptr ? BtMatch::usable_with_entry : BtMatch::unusable;
}

std::optional<std::size_t> find_unmatched_bt_device(const std::vector<BtPhone>& entries, std::size_t& next,
                                                    const std::vector<Phone>& phones, const Phone& me) {
    while (next < entries.size()) {
        // Moved on before the checks: a hit at index 2 leaves `next` at 3.
        const std::size_t index = next++;
        const BtPhone& entry = entries[index];
        if (!entry.can_unpair || !entry.connected || !entry.input) continue;
        const bool claimed = std::any_of(phones.begin(), phones.end(), [&](const Phone& phone) {
            // `me` is left out, since its own claim would otherwise hide the very device sought
            // for it.
            return phone.id != me.id && claims(phone, entry.name);
        });
        if (!claimed) return index;
    }
    return std::nullopt;
}

}  // namespace mirevo
