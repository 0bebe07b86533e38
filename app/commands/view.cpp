/*
 * Gathers the state of the app, the server and the optional services into one View, and writes a
 * View as JSON. Building is more than reading: it ends a pairing window whose deadline has come,
 * and closes an open one when the values just gathered no longer allow pairing. The pairing text
 * is made early under the server's state lock and drawn as a QR code later without it, and the
 * closing test comes last because it needs the fields filled before it.
 */
#include "app/commands/view.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "app/text/catalogue.hpp"
#include "app/text/language.hpp"
#include "core/qr/base64url.hpp"
#include "core/qr/pairing_payload.hpp"
#include "core/qr/qr_svg.hpp"
#include "core/server/pairing_window.hpp"
#include "core/server/registry.hpp"
#include "core/server/server.hpp"

namespace mirevo {
namespace {

// What step 2 found of the pairing window.
struct PairingLink {
    std::string text;  // the pairing text that the QR code carries
};

// Keeps the adapters' order. The same list goes into the view and into the pairing text, so the
// page and the QR code name the same addresses.
std::vector<std::string> address_list(const std::vector<Adapter>& adapters, std::uint16_t port) {
    std::vector<std::string> out;
    out.reserve(adapters.size());
    for (const Adapter& adapter : adapters) out.push_back(address_text(adapter.address) + ":" + std::to_string(port));
    return out;
}

// Ends a window whose deadline has come, then makes the pairing text of a window still
// open. The PC name is read beforehand: the server takes its lock only alone.
std::optional<PairingLink> pairing_link(Server& server, const std::vector<std::string>& addresses) {
    const std::string name = pc_name(server);
    auto state = server.state.lock();
    const auto now = server.clock->steady_now();
    PairingWindow& window = state->window;
    // The next test reads the deadline again and relies on end_pairing_window having cleared it;
    // otherwise an expired window would still get a pairing text.
    if (window.deadline && !window.is_open_at(now)) end_pairing_window(server, *state, WindowEnd::Expired);
    if (!window.deadline) return std::nullopt;

    QrPayload payload;
    payload.k = server.config.kind;
    payload.id = server.host_id;
    payload.n = name;
    payload.fp = base64url_encode(server.fingerprint);
    payload.s = base64url_encode(window.secret);
    payload.a = addresses;
    // The deadline is on the steady clock, whose readings mean nothing on another device, so the
    // expiry is made from the wall clock's time and the time left.
    payload.e = qr_expiry(server.clock->unix_now(), *window.deadline - now);
    return PairingLink{pairing_text(payload)};
}

// Only sessions with their mirror flag set count; a phone that is connected without it is left
// out.
std::vector<std::string> preset_phone_ids(const Server& server) {
    std::vector<std::string> ids;
    auto state = server.state.lock();
    for (const auto& [id, session] : state->sessions) {
        if (session.mirror) ids.push_back(id);
    }
    return ids;
}

std::uint64_t pairing_seconds_left(const Server& server) {
    auto state = server.state.lock();
    const auto now = server.clock->steady_now();
    // Also guards the dereference below: a window without a deadline must not count as open.
    if (!state->window.is_open_at(now)) return 0;
    // The cast drops the fraction: 59.9 s left gives 59, and 0.4 s left gives 0 although the
    // window is still open. Zero alone therefore does not tell that pairing has ended.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*state->window.deadline - now).count());
}

// Three answers: true or false when the matcher can tell, none when it cannot, when there is no
// device list or when no matcher was given. An empty list is still a list and goes to the matcher.
std::optional<bool> bt_here(const std::optional<std::vector<BtPhone>>& devices, const std::vector<std::string>& names,
                            const std::string& bt_name, const BtMatcher& match) {
    if (!devices || !match) return std::nullopt;
    switch (match(*devices, names, bt_name)) {
        case BtMatch::unusable: return std::nullopt;
        case BtMatch::usable_without_entry: return false;
        case BtMatch::usable_with_entry: return true;
    }
    // Reached only by a value outside the enumerators. With no default case above, a compiler can
    // warn when a new enumerator is not handled.
    return std::nullopt;
}

std::vector<LanguageEntry> language_entries() {
    std::vector<LanguageEntry> out;
    for (const LanguageRow& row : language_table()) out.push_back({std::string(row.code), std::string(row.native_name)});
    return out;
}

}  // namespace

// On unless the marker file is seen to exist. A status that fails for another reason, such as a
// denied directory, also counts as on, the opposite of telemetry_on.
bool notifications_on(const std::filesystem::path& notifications_off) {
    std::error_code error;
    const auto status = std::filesystem::status(notifications_off, error);
    const bool metadata_read = !error && status.type() != std::filesystem::file_type::not_found &&
                               status.type() != std::filesystem::file_type::none;
    return !metadata_read;
}

// On only when the marker is known to be absent, so an unreadable path counts as off. The error
// code is not tested, since it may be set for a missing file too; the file type decides.
bool telemetry_on(const std::filesystem::path& telemetry_off) {
    std::error_code error;
    const auto status = std::filesystem::status(telemetry_off, error);
    // Not found is the one answer that tells the file is absent; any other error leaves it open.
    return status.type() == std::filesystem::file_type::not_found;
}

// Takes App as const, yet can change the server through its pointer: steps 2 and 12 may end the
// pairing window.
View build_view(const App& app, const ViewServices& services) {
    Server& server = *app.server;
    View view;

    // 1. The windows, autostart and the adapters.
    view.autostart = app.autostart ? app.autostart->enabled() : false;
    view.window_visible = main_window_visible(app);
    const std::vector<Adapter> adapters = services.network ? services.network->list_adapters() : std::vector<Adapter>{};
    // Adapters can be non-empty only when services.network is set, so this test covers the pointer
    // too. The first adapter alone decides the network shown.
    if (!adapters.empty()) view.network = services.network->adapter_network(adapters.front());
    view.addresses = address_list(adapters, app.port);

    // 2. The pairing window, under the state lock.
    const std::optional<PairingLink> link = pairing_link(server, view.addresses);

    // 3. and 4. The phones, their sessions and their Bluetooth side.
    const std::vector<std::string> connected_ids = connected_phone_ids(server);
    // The guard is a temporary, so the lock is released at the end of this statement and the
    // matching below works on a copy.
    const std::optional<std::vector<BtPhone>> devices = *app.bt_phones.lock();
    const std::vector<Phone> phones = phones_snapshot(server);
    // The names of all paired phones that have one; the matcher gets the whole list for each row,
    // not just the row's own name.
    std::vector<std::string> bt_names;
    for (const Phone& phone : phones) {
        if (!phone.bt_name.empty()) bt_names.push_back(phone.bt_name);
    }
    const auto is_connected = [&](const std::string& id) {
        return std::find(connected_ids.begin(), connected_ids.end(), id) != connected_ids.end();
    };
    {
        auto carries = server.bt_carries.lock();
        for (const Phone& phone : phones) {
            PhoneRow row;
            row.id = phone.id;
            row.name = phone.name;
            row.model = phone.model;
            row.connected = is_connected(phone.id);
            row.paired_at = phone.paired_at;
            row.last_seen = phone.last_seen;
            row.bt_name = phone.bt_name;
            row.bt_bonded = phone.bt_bonded;
            // An entry for a phone that is not connected is not copied, so its row keeps the
            // default.
            if (row.connected) {
                if (const auto found = carries->find(phone.id); found != carries->end()) row.bt_carries = found->second;
            }
            row.bt_tells_link = phone.bt_tells_link;
            view.phones.push_back(std::move(row));
        }
    }
    // Done after the loop so that the matcher, supplied from outside, runs without the bt_carries
    // lock.
    for (PhoneRow& row : view.phones) row.bt_here = bt_here(devices, bt_names, row.bt_name, services.match_bt_device);

    // 5. The first connected phone, and whether phones ever reached this computer.
    for (const PhoneRow& row : view.phones) {
        // The first in the phones' order wins: with A offline and B and C connected, this is B's
        // name.
        if (row.connected && !view.connected) view.connected = row.name;
        // A last_seen of 0 counts as never seen, so a phone that is paired but neither connected
        // nor seen does not set the mark.
        if (row.connected || row.last_seen != 0) view.network_reached = true;
    }

    // 6. The gamepad; one driver probe serves both keys that need it.
    const std::string install_kind =
        services.install_kind ? services.install_kind() : std::string(stand_in_install_kind);
    bool driver = false;
    // With pad_device given, its text is shown and only "ready" counts as a working driver.
    // Without it the probe decides, and installing is offered for every install kind but "store".
    if (services.pad_device) {
        view.gamepad.uinput = services.pad_device();
        driver = view.gamepad.uinput == "ready";
    } else {
        driver = services.probe_pad_driver ? services.probe_pad_driver() : false;
        view.gamepad.installable = install_kind != "store";
    }
    view.gamepad.driver = driver;
    view.gamepad.installing = app.driver_busy.load();

    // 7. to 9.
    view.name = pc_name(server);
    view.preset_phones = preset_phone_ids(server);
    view.system_name = app.system_name;
    view.listening = server.listening.load();
    view.network_public = view.network && view.network->profile == "public";
    view.add_open = app.add_open.load();
    view.pairing_left = pairing_seconds_left(server);

    // 10. The QR code, with no lock held.
    if (link) view.qr_svg = pairing_qr_svg(link->text);
    // Follows the link taken in step 2, not a fresh look at the server, so the flag and the QR
    // code agree even if the window ended in between.
    view.pairing = link.has_value();

    // 11. App's guarded fields, copied under their locks taken together in App's order.
    {
        // Holding all five together gives values of one moment. Taking them in another order could
        // deadlock with code that keeps App's order.
        auto sas = app.sas_prompt.lock();
        auto place = app.place.lock();
        auto notice = app.notice.lock();
        auto blocked = app.blocked_app.lock();
        auto reconnecting = app.bt_reconnecting.lock();
        view.sas = *sas;
        view.place = *place;
        if (*notice) {
            // Shown while younger than 600 s, also when the clock reads a time before it.
            const auto age = app.clock->steady_now() - (*notice)->at;
            // At 599 s the notice is shown, at 600 s no longer. It is only left out of the view;
            // App's field stays as it is.
            if (age < notice_shown_for) view.notice = (*notice)->kind;
        }
        view.blocked_app = *blocked;
        view.bt_reconnecting = *reconnecting;
    }
    view.network_asked = app.network_asked.load();
    view.accent = services.accent ? services.accent() : std::nullopt;
    // Set when a pad was seen earlier but the driver value from step 6 is now false.
    view.pad_dropped = app.pad_seen.load() && !driver;
    view.notifications = notifications_on(app.files.notifications_off);
    view.telemetry = telemetry_on(app.files.telemetry_off);
    // Tells a list that could not be had from an empty one, since bt_phones alone would look the
    // same for both.
    view.bt_visible = devices.has_value();
    if (devices) view.bt_phones = *devices;
    view.lang = current_language();
    view.lang_choice = language_choice();
    view.system_lang = system_language();
    view.languages = language_entries();
    // Without the service the answer is true, here and for reports below.
    view.tray_host = services.tray_host ? services.tray_host() : true;
    view.reports = services.reports ? services.reports() : true;

    // 12. A window that can no longer be used is closed, and the reply shows none.
    if (link) {
        // Every condition must hold. A network that could not be determined leaves network_public
        // false and so does not close the window, whereas having no adapters does.
        const bool usable = view.listening && view.window_visible && view.add_open && view.network_asked &&
                            !view.network_public && !adapters.empty();
        if (!usable) {
            // The fields below were filled while the window was open; without clearing them this
            // reply would still show a code for a closed window. Only the view's copy of the sas
            // prompt is reset here.
            close_pairing_window(server);
            view.pairing = false;
            view.pairing_left = 0;
            view.qr_svg.reset();
            view.sas.reset();
        }
    }
    return view;
}

// Reads nothing but the View, so it needs no lock. Fields that build_view does not set, such as
// platform, permissions and bt_manage, go out with the View's defaults.
JsonObject view_json(const View& view) {
    JsonObject out = JsonObject::object();
    write_str_field(out, "name", view.name);
    out["preset_mirror"] = view.preset_mirror;
    out["preset_phones"] = view.preset_phones;
    write_str_field(out, "system_name", view.system_name);
    out["addresses"] = view.addresses;
    out["listening"] = view.listening;
    write_view_network(out, view.network);
    out["pairing"] = view.pairing;
    out["window_visible"] = view.window_visible;
    out["add_open"] = view.add_open;
    out["pairing_left"] = view.pairing_left;
    write_opt_string_field(out, "qr_svg", view.qr_svg);
    write_view_phones(out, view.phones);
    write_opt_string_field(out, "connected", view.connected);
    write_view_sas(out, view.sas);
    out["autostart"] = view.autostart;
    out["network_public"] = view.network_public;
    out["airdrop_everyone"] = view.airdrop_everyone;
    write_str_field(out, "platform", view.platform);
    out["permissions"] = view.permissions;
    out["input_allowed"] = view.input_allowed;
    out["network_asked"] = view.network_asked;
    out["network_reached"] = view.network_reached;
    write_str_field(out, "place", view.place);
    write_view_accent(out, view.accent);
    write_view_notice(out, view.notice);
    write_view_gamepad(out, view.gamepad);
    out["pad_dropped"] = view.pad_dropped;
    write_opt_bool_field(out, "notifications", view.notifications);
    write_opt_string_field(out, "blocked_app", view.blocked_app);
    out["telemetry"] = view.telemetry;
    out["bt_visible"] = view.bt_visible;
    out["bt_manage"] = view.bt_manage;
    write_view_bt_phones(out, view.bt_phones);
    write_opt_string_field(out, "bt_reconnecting", view.bt_reconnecting);
    write_str_field(out, "lang", view.lang);
    write_str_field(out, "lang_choice", view.lang_choice);
    write_str_field(out, "system_lang", view.system_lang);
    write_view_languages(out, view.languages);
    out["tray_host"] = view.tray_host;
    out["reports"] = view.reports;
    return out;
}

}  // namespace mirevo
