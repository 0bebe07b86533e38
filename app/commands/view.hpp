#pragma once
// The view model: one record of the whole state that both windows draw from, built afresh
// by every get_view from App, the server, the network and the marker files, and written as
// one JSON object of 40 keys in a fixed order.
//
// Building the view is also where a pairing window that ran out ends ("expired") and one
// that can no longer be used closes (the person cannot see its code, or phones cannot
// reach the computer), and where the open window's QR code is drawn.
//
// Threads: the event-loop thread, inside the dispatcher. The server-state lock is taken
// three separate times, each for one short step; App's code confirmation, place, notice,
// blocked program and reconnect mark are copied under their locks taken together in that
// order; no lock is held across a platform call, a file check or the QR drawing.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/view_writers.hpp"
#include "app/network/adapters.hpp"
#include "app/state/app.hpp"

namespace mirevo {

// How one phone's Bluetooth name relates to the Bluetooth list.
enum class BtMatch : std::uint8_t {
    unusable,               // the name is empty, shared by phones or by devices, or ambiguous
    usable_without_entry,   // no device carries the name
    usable_with_entry,      // exactly one device carries it
};
using BtMatcher = std::function<BtMatch(const std::vector<BtPhone>& devices, const std::vector<std::string>& names,
                                        std::string_view name)>;

// What the view reads beyond App and the server. An unset member takes its stand-in.
struct ViewServices {
    // The adapters and the network behind them; none: no adapters.
    std::shared_ptr<const NetworkStatus> network;
    // Whether the virtual-gamepad driver answers; none: it does not.
    std::function<bool()> probe_pad_driver;
    // Where the pad is a uinput device, which needs no driver: the device node's state
    // ("ready", "missing", "denied"), which then stands for the driver probe; there is
    // nothing to install. None: the pad needs a driver.
    std::function<std::string()> pad_device;
    // The install kind ("direct", "local", "store", "msix"); none: "local".
    std::function<std::string()> install_kind;
    // The system's accent colours; none: no accent (null).
    std::function<std::optional<Accent>()> accent;
    // The Bluetooth match of one phone; none: unusable, so every bt_here is null.
    BtMatcher match_bt_device;
    // Whether the desktop shows tray icons (a StatusNotifier host or an XEmbed tray); none:
    // it does.
    std::function<bool()> tray_host;
    // Whether this build sends problem reports (its report address is set); none: it does.
    std::function<bool()> reports;
};

inline constexpr std::string_view stand_in_install_kind = "local";

struct View {
    std::string name;                        // 1: the PC name phones see
    bool preset_mirror = true;               // 2
    std::vector<std::string> preset_phones;  // 3: connected phones that keep a preset mirror
    std::string system_name;                 // 4
    std::vector<std::string> addresses;      // 5: "a.b.c.d:port", in adapter order
    bool listening = false;                  // 6
    std::optional<Network> network;          // 7: of the first adapter
    bool pairing = false;                    // 8: a window is open once this call is done
    bool window_visible = false;             // 9
    bool add_open = false;                   // 10
    std::uint64_t pairing_left = 0;          // 11: whole seconds
    std::optional<std::string> qr_svg;       // 12
    std::vector<PhoneRow> phones;            // 13: registry order
    std::optional<std::string> connected;    // 14: first connected phone's name
    std::optional<SasPrompt> sas;            // 15
    bool autostart = false;                  // 16
    bool network_public = false;             // 17
    bool airdrop_everyone = false;           // 18
    std::string platform = "linux";          // 19
    bool permissions = false;                // 20
    bool input_allowed = true;               // 21
    bool network_asked = false;              // 22
    bool network_reached = false;            // 23
    std::string place;                       // 24
    std::optional<Accent> accent;            // 25
    std::optional<std::string> notice;       // 26: while younger than 600 s
    GamepadState gamepad;                    // 27
    bool pad_dropped = false;                // 28
    bool notifications = true;               // 29
    std::optional<std::string> blocked_app;  // 30
    bool telemetry = false;                  // 31
    bool bt_visible = false;                 // 32
    bool bt_manage = true;                   // 33
    std::vector<BtPhone> bt_phones;          // 34
    std::optional<std::string> bt_reconnecting;  // 35
    std::string lang;                        // 36
    std::string lang_choice;                 // 37
    std::string system_lang;                 // 38
    std::vector<LanguageEntry> languages;    // 39
    // 40: the desktop shows the tray icon somewhere; without a tray the windows say how
    // Mirevo is reached instead.
    bool tray_host = true;
    // 41: problem reports can be sent; a build without a report address says so in the
    // report dialog before the form is filled.
    bool reports = true;
    bool operator==(const View&) const = default;
};

inline constexpr std::size_t view_key_count = 41;

// Builds the view and applies its two rules to the pairing window: a window whose deadline
// has come ends "expired"; an open window is closed (close_pairing_window) unless the
// server listens, the main window is visible, the add panel is open, the network step is
// done, the first adapter's network is not public and some adapter exists; the view then
// shows no window and no code confirmation.
[[nodiscard]] View build_view(const App& app, const ViewServices& services);

// The record as one JSON object, keys in the order above.
[[nodiscard]] JsonObject view_json(const View& view);

// The marker-file rules: notifications are on unless the metadata of "notifications-off"
// can be read; telemetry is on only when the existence check of "telemetry-off" works and
// finds nothing.
[[nodiscard]] bool notifications_on(const std::filesystem::path& notifications_off);
[[nodiscard]] bool telemetry_on(const std::filesystem::path& telemetry_off);

}  // namespace mirevo
