/*
 * Turns the tray state into a menu model, an image and a tooltip, without touching any toolkit.
 * The phones are sorted, each becomes a submenu that depends on how it is connected, and the fixed
 * entries follow. Labels use "&&" for a literal ampersand, written by menu_label and resolved by
 * toolkit_label when the menu is drawn.
 */
#include "app/shell/tray_menu.hpp"

#include <algorithm>

#include "app/shell/utf8.hpp"

namespace mirevo {
namespace {

bool is_connected(std::span<const std::string> connected_ids, const Phone& phone) {
    return std::find(connected_ids.begin(), connected_ids.end(), phone.id) != connected_ids.end();
}

// The span points into the braced list, which lives only until the call ends, so a lookup must not
// keep it.
std::string text(const TextLookup& texts, std::string_view key, std::initializer_list<TextValue> values = {}) {
    return texts(key, std::span<const TextValue>(values.begin(), values.size()));
}

TrayMenuEntry item(std::string id, std::string label, bool enabled = true) {
    return TrayMenuEntry{TrayMenuEntry::Kind::Item, std::move(id), std::move(label), enabled, {}};
}

TrayMenuEntry separator() { return TrayMenuEntry{TrayMenuEntry::Kind::Separator, {}, {}, true, {}}; }

}  // namespace

TextLookup program_texts() {
    return [](std::string_view key, std::span<const TextValue> values) { return translate(key, values); };
}

// Control characters, line breaks included, become spaces to keep the label on one line: "A&B"
// followed by a newline gives "A&&B " with a trailing space.
std::string menu_label(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for_each_code_point(text, [&](char32_t c) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            out += ' ';
        } else if (c == U'&') {
            out += "&&";
        } else {
            append_utf8(out, c);
        }
    });
    return out;
}

// A doubled ampersand yields one, a single one is dropped: "R&&D" gives "R&D", "&File" gives
// "File", and a lone "&" at the end vanishes.
std::string toolkit_label(std::string_view label) {
    std::string out;
    out.reserve(label.size());
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] != '&') {
            out += label[i];
        } else if (i + 1 < label.size() && label[i + 1] == '&') {
            out += '&';
            ++i;
        }
    }
    return out;
}

std::vector<Phone> sort_tray_phones(std::vector<Phone> phones, std::span<const std::string> connected_ids,
                                    const BluetoothInputTest& bluetooth_input) {
    struct Keyed {
        int rank;
        std::uint64_t last_seen;
        std::string lower_name;
        Phone phone;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(phones.size());
    for (Phone& phone : phones) {
        const bool live = is_connected(connected_ids, phone) || (bluetooth_input && bluetooth_input(phone));
        // Braced initialisers run from left to right, so last_seen and the name are read before
        // the phone is moved away.
        keyed.push_back({live ? 0 : 1, phone.last_seen, unicode_lower(phone.name), std::move(phone)});
    }
    // Live phones come first, then the most recently seen, then by lower-case name. Full ties keep
    // their input order, so the menu does not shuffle between rebuilds.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.last_seen != b.last_seen) return a.last_seen > b.last_seen;
        return a.lower_name < b.lower_name;  // std::string compares as unsigned bytes
    });
    std::vector<Phone> sorted;
    sorted.reserve(keyed.size());
    for (Keyed& k : keyed) sorted.push_back(std::move(k.phone));
    return sorted;
}

TrayMenuModel build_tray_menu_model(const TrayState& state, const BluetoothInputTest& bluetooth_input,
                                    const TextLookup& texts) {
    TrayMenuModel menu;
    // The title has no id and is disabled, so it cannot be chosen.
    menu.push_back(item({}, menu_label(text(texts, state.phones.empty() ? "tray.title.empty" : "tray.title")), false));

    const std::string pc = menu_label(state.pc_name);
    for (const Phone& phone : sort_tray_phones(state.phones, state.connected_ids, bluetooth_input)) {
        const std::string name = menu_label(phone.name);
        TrayMenuEntry submenu{TrayMenuEntry::Kind::Submenu, {}, {}, true, {}};
        // Tested before Bluetooth, so a phone that has both gets the Wi-Fi label and the entry to
        // disconnect.
        if (is_connected(state.connected_ids, phone)) {
            // The name already went through menu_label. Escaping the finished text again would
            // turn "A&B" into "A&&&&B", which shows as "A&&B"; the instruction below inserts the
            // PC name in the same way.
            submenu.label = text(texts, "tray.phone.wifi", {{"name", name}});
            submenu.children.push_back(item(std::string(tray_id_home), menu_label(text(texts, "tray.show_connection"))));
            submenu.children.push_back(item(std::string(tray_id_disconnect_prefix) + phone.id,
                                            menu_label(text(texts, "tray.disconnect"))));
        } else if (bluetooth_input && bluetooth_input(phone)) {
            submenu.label = text(texts, "tray.phone.bluetooth", {{"name", name}});
            submenu.children.push_back(item(std::string(tray_id_home), menu_label(text(texts, "tray.show_connection"))));
        } else {
            submenu.label = text(texts, "tray.phone.saved", {{"name", name}});
            submenu.children.push_back(item({}, text(texts, "tray.instruction", {{"pc", pc}}), false));
        }
        menu.push_back(std::move(submenu));
    }

    menu.push_back(separator());
    menu.push_back(item(std::string(tray_id_add), menu_label(text(texts, "tray.add"))));
    menu.push_back(item(std::string(tray_id_settings), menu_label(text(texts, "tray.settings"))));
    menu.push_back(separator());
    menu.push_back(item(std::string(tray_id_quit), menu_label(text(texts, "tray.quit"))));
    return menu;
}

// Only phones in state.phones count, so a connected id with no matching phone leaves the waiting
// look. The most recently seen phone is named first.
TrayLook tray_look(const TrayState& state, const TextLookup& texts) {
    std::vector<const Phone*> connected;
    for (const Phone& phone : state.phones) {
        if (is_connected(state.connected_ids, phone)) connected.push_back(&phone);
    }
    std::stable_sort(connected.begin(), connected.end(),
                     [](const Phone* a, const Phone* b) { return a->last_seen > b->last_seen; });
    if (connected.empty()) return {TrayImage::Waiting, text(texts, "tray.tip.waiting")};
    std::string names;
    for (const Phone* phone : connected) {
        if (!names.empty()) names += ", ";
        // Taken unescaped, since the tooltip is not a menu label and would show a doubled
        // ampersand as it stands.
        names += phone->name;
    }
    return {TrayImage::Connected, text(texts, "tray.tip.connected", {{"name", names}})};
}

}  // namespace mirevo
