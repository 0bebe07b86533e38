#pragma once
// Opens a URI with the desktop's default handler: web links in the browser, and the
// system's settings pages ("ms-settings:network-wifi" and its kin, the names the portable
// code uses) in the desktop's own settings.
//
// Any thread; it does not wait for the opened program.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirevo::platform {

class UriLauncher {
public:
    virtual ~UriLauncher() = default;

    // Nothing once a handler was started; the system's error text ("… (os error N)") or a
    // short reason when the URI has no scheme, names an unknown settings page, or no handler
    // could be started.
    [[nodiscard]] virtual std::expected<void, std::string> open(std::string_view uri) = 0;
};

// The desktop that the session names (XDG_CURRENT_DESKTOP, its entries joined by "/":
// "ubuntu/GNOME", "KDE"), else the session's desktop (XDG_SESSION_DESKTOP, then
// DESKTOP_SESSION); empty when none is named. For texts that tell where a settings page was
// looked for.
[[nodiscard]] std::string current_desktop_name();

// Starts the handler as a child process with an argument vector (never a shell), looking
// programs up in `search_path` (empty: the folders of PATH).
[[nodiscard]] std::shared_ptr<UriLauncher> create_uri_launcher(std::vector<std::filesystem::path> search_path = {});

}  // namespace mirevo::platform
