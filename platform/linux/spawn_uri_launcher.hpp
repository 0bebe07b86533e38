#pragma once
// The Linux URI launcher: which program opens a URI, and starting it as a child process.
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uri_launcher.hpp"

namespace mirevo::platform {

// The command lines to try for a URI, best first. The network settings pages open the
// desktop's network settings (GNOME, then KDE, then the NetworkManager editor), the
// Bluetooth page its Bluetooth settings: first the settings program of the desktop that
// `desktop` names (XDG_CURRENT_DESKTOP: KDE, Cinnamon, Budgie, GNOME and its kin), then
// GNOME's, KDE's and Blueman; every other URI goes to the desktop's default handler (gio
// open, then xdg-open). Refused: a URI without a scheme (so it can never pass as an
// option), one holding control characters, and a settings page that this build does not
// know.
[[nodiscard]] std::expected<std::vector<std::vector<std::string>>, std::string> uri_handler_commands(
    std::string_view uri, std::string_view desktop = {});

class SpawnUriLauncher final : public UriLauncher {
public:
    // `desktop`: the desktop's names as XDG_CURRENT_DESKTOP gives them; none: read that.
    explicit SpawnUriLauncher(std::vector<std::filesystem::path> search_path,
                              std::optional<std::string> desktop = std::nullopt);
    SpawnUriLauncher(const SpawnUriLauncher&) = delete;
    SpawnUriLauncher& operator=(const SpawnUriLauncher&) = delete;
    ~SpawnUriLauncher() override;

    std::expected<void, std::string> open(std::string_view uri) override;

    // Blocks until every child started so far has ended and been reaped, so that a test can
    // read what its fake handler wrote.
    void wait_for_children_for_tests();
    // How many children have been started and not yet reaped.
    [[nodiscard]] std::size_t running_children_for_tests();

    // The children still running. Each child has a waiter thread of its own that reaps it as
    // soon as it ends (a handler such as a settings window may run for long, and a child left
    // unreaped stays a zombie); the waiters share this with the launcher, so a launcher that
    // goes first leaves them nothing dangling.
    struct Children {
        std::mutex mutex;
        std::condition_variable ended;
        std::vector<pid_t> running;
    };

private:
    [[nodiscard]] std::optional<std::filesystem::path> find_program(const std::string& name) const;

    std::vector<std::filesystem::path> search_path_;
    std::string desktop_;
    std::mutex mutex_;
    std::shared_ptr<Children> children_ = std::make_shared<Children>();
};

}  // namespace mirevo::platform
