#pragma once
// The configuration compiled into the program: its identity, the two windows, the content
// security policy of the front end, the shell operations the pages may use, the bundle
// icons, the updater's settings, the ports and the endpoints. There is no configuration
// file; the user's choices live in the settings files. The endpoints are build settings
// (CMake cache variables), not code.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto/digest.hpp"

namespace mirevo::config {

// --- Identity -------------------------------------------------------------------------------
inline constexpr std::string_view product_name = "Mirevo";
// The build's version (the build setting MIREVO_VERSION, a semantic version such as "1.1.0").
[[nodiscard]] std::string_view version() noexcept;
// Also the notifications' application id and the key of the single-instance guard.
inline constexpr std::string_view identifier = "app.mirevo.desktop";
inline constexpr std::string_view package_description = "Mirevo for Windows: your phone controls this PC over Wi-Fi";
inline constexpr std::string_view package_name = "mirevo-desktop";

// --- Windows --------------------------------------------------------------------------------
struct LogicalSize {
    int width = 0;
    int height = 0;
    bool operator==(const LogicalSize&) const = default;
};

// One window, as the shell creates it when the event loop is ready. No window has a
// position, a maximum size, full screen or transparency.
struct WindowSettings {
    std::string_view label;
    std::string_view page;  // of the embedded front end
    std::string_view title;
    LogicalSize size;
    std::optional<LogicalSize> minimum_size;
    bool centred = false;  // on its monitor
    bool resizable = false;
    bool maximizable = false;
    bool minimizable = false;
    bool closable = false;
    bool decorations = false;  // title bar and frame
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool visible = false;  // when created
};

inline constexpr WindowSettings main_window{
    .label = "main",
    .page = "index.html",
    .title = "Mirevo",
    .size = {860, 640},
    .minimum_size = LogicalSize{760, 540},
    .centred = true,
    .resizable = true,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .decorations = true,
    .always_on_top = false,
    .skip_taskbar = false,
    .visible = false,
};

// Its size and position are set at run time by the placement rule; this is only its size
// at creation.
inline constexpr WindowSettings flyout_window{
    .label = "flyout",
    .page = "flyout.html",
    .title = "Mirevo",
    .size = {330, 260},
    .minimum_size = std::nullopt,
    .centred = false,
    .resizable = false,
    .maximizable = false,
    .minimizable = false,
    .closable = true,
    .decorations = false,
    .always_on_top = true,
    .skip_taskbar = true,
    .visible = false,
};

inline constexpr std::array<WindowSettings, 2> windows{main_window, flyout_window};

// The window with this label, or null.
[[nodiscard]] const WindowSettings* find_window(std::string_view label) noexcept;

// --- Content security policy ----------------------------------------------------------------
// The local origin through which the pages reach the native side. The bridge itself needs
// no connection; the origin stands in the policy so that the pages connect nowhere else.
inline constexpr std::string_view ipc_origin = "http://ipc.mirevo.localhost";

// The one Trusted Types policy the pages may create (ui/js/shared/markup.js). Phone names and
// other texts come from any device on the network, so the pages may not set a plain string
// as markup: every markup sink goes through this policy, which lets drawings through only.
inline constexpr std::string_view markup_policy_name = "mirevo-markup";

// "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline';
// font-src 'self'; connect-src ipc: <ipc_origin>; require-trusted-types-for 'script';
// trusted-types mirevo-markup"; no script-src: scripts fall under default-src until the
// shell adds their hashes.
[[nodiscard]] std::string content_security_policy();

// A script's digest as a hash source: 'sha256-' and the standard base64 of the digest, in
// single quotes.
[[nodiscard]] std::string csp_hash_source(const Sha256Digest& digest);

// The policy that the shell answers an HTML page with: the policy above, then
// "; script-src 'self'" followed by each hash source, so that exactly the program's own
// script files run (the pages have no inline scripts).
[[nodiscard]] std::string page_security_policy(std::span<const std::string> script_hash_sources);

// --- Shell operations that the pages may use -----------------------------------------------
// Besides the program's own commands, exactly these, for both windows, from the local pages
// only. Every other operation of the shell (autostart, updater, paths, menus, tray, other
// window and event calls) is refused; the program does those through its own commands.
struct ShellOperation {
    std::string_view module;   // "event" or "window"
    std::string_view command;  // "emit", "emit_to", "listen", "unlisten", "hide", "start_dragging"
};

inline constexpr std::array<ShellOperation, 6> granted_shell_operations{{
    {"event", "emit"},
    {"event", "emit_to"},
    {"event", "listen"},
    {"event", "unlisten"},
    {"window", "hide"},
    {"window", "start_dragging"},
}};

// True only for a granted operation called by the window "main" or "flyout".
[[nodiscard]] bool shell_operation_granted(std::string_view window_label, std::string_view module,
                                           std::string_view command) noexcept;

// --- Bundle icons and the updater ----------------------------------------------------------
// The icon files that an installer package would use.
inline constexpr std::array<std::string_view, 5> bundle_icons{
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png", "icons/icon.ico",
};

struct UpdaterSettings {
    std::string_view pubkey;  // empty: the key goes to the updater at start
    bool require_signed_version = true;
    std::string_view windows_install_mode;
};
inline constexpr UpdaterSettings updater_settings{
    .pubkey = "", .require_signed_version = true, .windows_install_mode = "passive"};

// --- Ports and endpoints --------------------------------------------------------------------
inline constexpr std::uint16_t tcp_port = 47820;  // the phone link
inline constexpr std::uint16_t udp_port = 47821;  // discovery and motion datagrams

// Build settings. An empty report DSN or updater key turns that feature off; an empty
// gamepad driver URL makes the driver's download fail.
struct Endpoints {
    std::string_view link_host;       // web host of the pairing link
    std::string_view telemetry_host;  // the capture service
    std::string_view telemetry_key;   // its project key
    std::string_view report_dsn;      // the error-report service
    std::string_view download_host;   // update manifests and installers
    // The base64 text of a minisign public-key file (its comment line and key line),
    // trimmed of surrounding white space.
    std::string_view updater_public_key;
    std::string_view pad_driver_url;
    std::uint64_t pad_driver_length;     // bytes; 0 when not set
    std::string_view pad_driver_sha256;  // 64 lower-case hex digits, or empty
};

[[nodiscard]] const Endpoints& endpoints() noexcept;

}  // namespace mirevo::config
