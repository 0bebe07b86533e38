/*
 * Builds the ordered adapter list and describes the network behind one adapter. list_adapters
 * takes the system's preferred addresses, cleans each name, adds the hardware flag where it can be
 * read, and passes the list with the route address to order_adapters, which filters, sorts and
 * removes duplicates. adapter_network then looks an entry up again by its interface index. Nothing
 * is cached between calls, so two calls may see different network states.
 */
#include "app/network/adapters.hpp"

#include <algorithm>
#include <tuple>

namespace mirevo {
namespace {

std::uint32_t as_number(const Ipv4Address& a) {
    return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
}

bool never_listed(const Ipv4Address& a) {
    return a[0] == 127 || (a[0] == 169 && a[1] == 254) || a == Ipv4Address{0, 0, 0, 0} ||
           (a[0] == 100 && a[1] >= 64 && a[1] <= 127);
}

bool is_private(const Ipv4Address& a) {
    return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

// Interface names are bytes; the view writes them into JSON, which needs UTF-8.
std::string valid_utf8(std::string_view bytes) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        std::uint32_t low = 0;  // smallest code point this length may carry (no overlong forms)
        if (b0 < 0x80) {
            out += bytes[i++];
            continue;
        }
        // Bytes 80 to C1 and F5 to FF start no valid sequence, so length stays 0 and the byte is
        // replaced.
        if (b0 >= 0xC2 && b0 <= 0xDF) length = 2, low = 0x80;
        else if (b0 >= 0xE0 && b0 <= 0xEF) length = 3, low = 0x800;
        else if (b0 >= 0xF0 && b0 <= 0xF4) length = 4, low = 0x10000;
        bool ok = length != 0 && i + length <= bytes.size();
        std::uint32_t code = length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        for (std::size_t k = 1; ok && k < length; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            if ((b & 0xC0) != 0x80) ok = false;
            code = (code << 6) | (b & 0x3F);
        }
        // The lead byte alone lets some bad values through: F4 90 80 80 decodes to 0x110000 and
        // fails the upper bound here.
        ok = ok && code >= low && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (ok) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            // Only one byte is skipped, so decoding resumes at the next one: a cut-off E2 82
            // yields two replacements.
            out += replacement;
            ++i;
        }
    }
    return out;
}

std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

}  // namespace

std::string address_text(const Ipv4Address& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

bool is_virtual_adapter(const Adapter& adapter) {
    if (adapter.hardware == Hardware::no) return true;
    const std::string name = lower_ascii(adapter.name);
    // Only the name is lowered, so a keyword must be lower case to match.
    return std::ranges::any_of(virtual_adapter_keywords,
                               [&](std::string_view keyword) { return name.find(keyword) != std::string::npos; });
}

std::vector<Adapter> order_adapters(std::vector<Adapter> adapters, const std::optional<Ipv4Address>& route) {
    std::erase_if(adapters, [](const Adapter& a) { return never_listed(a.address); });
    const auto key = [&](const Adapter& a) {
        const bool off_route = route.has_value() && a.address != *route;
        return std::make_tuple(is_virtual_adapter(a), off_route, !is_private(a.address), as_number(a.address));
    };
    std::ranges::stable_sort(adapters, [&](const Adapter& x, const Adapter& y) { return key(x) < key(y); });
    // unique compares neighbours only. Within the real or the virtual group equal addresses are
    // neighbours, because the rest of the key depends on the address alone; the stable sort keeps
    // the one listed first.
    const auto duplicates = std::ranges::unique(adapters, [](const Adapter& x, const Adapter& y) { return x.address == y.address; });
    adapters.erase(duplicates.begin(), duplicates.end());
    return adapters;
}

std::string_view profile_of_category(std::optional<std::int32_t> category) {
    if (!category) return "unknown";
    switch (*category) {
        case platform::network_category_public: return "public";
        case platform::network_category_private: return "private";
        case platform::network_category_domain: return "domain";
        default: return "unknown";
    }
}

std::string_view medium_of_if_type(std::uint32_t if_type) {
    if (if_type == platform::if_type_ethernet) return "ethernet";
    if (if_type == platform::if_type_ieee80211) return "wifi";
    return "other";
}

NetworkStatus::NetworkStatus(std::shared_ptr<const platform::NetworkAdapters> adapters,
                             std::shared_ptr<const platform::NetworkProfiles> profiles)
    : adapters_(std::move(adapters)), profiles_(std::move(profiles)) {}

std::vector<Adapter> NetworkStatus::list_adapters() const {
    std::vector<Adapter> found;
    for (const auto& address : adapters_->interface_addresses()) {
        if (!address.preferred) continue;
        Adapter adapter{.name = valid_utf8(address.name), .interface_index = address.index, .address = address.address};
        // Without an index or an entry, hardware stays undetermined and the name alone decides
        // whether the adapter counts as virtual.
        if (address.index) {
            if (const auto entry = adapters_->interface_entry(*address.index)) {
                adapter.hardware = entry->hardware ? Hardware::yes : Hardware::no;
            }
        }
        found.push_back(std::move(adapter));
    }
    return order_adapters(std::move(found), route_local_address());
}

std::optional<Network> NetworkStatus::adapter_network(const Adapter& adapter) const {
    if (!adapter.interface_index) return std::nullopt;
    const auto entry = adapters_->interface_entry(*adapter.interface_index);
    if (!entry) return std::nullopt;
    // A missing category still gives a network, with the profile "unknown".
    return Network{.profile = std::string(profile_of_category(profiles_->network_category(entry->id))),
                   .medium = std::string(medium_of_if_type(entry->type)),
                   .adapter = adapter.name};
}

std::optional<Ipv4Address> NetworkStatus::route_local_address() const { return adapters_->route_local_address(); }

}  // namespace mirevo
