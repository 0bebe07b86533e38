#pragma once
// The Linux URI launcher: which program opens a URI, and starting it as a child process.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uri_launcher.hpp"

namespace mirevo::platform {

// The command lines to try for a URI, best first. The network settings pages open the
// desktop's network settings (GNOME, then KDE, then the NetworkManager editor); every other
// URI goes to the desktop's default handler (gio open, then xdg-open). Refused: a URI
// without a scheme (so it can never pass as an option), one holding control characters,
// and a settings page that this build does not know.
[[nodiscard]] std::expected<std::vector<std::vector<std::string>>, std::string> uri_handler_commands(std::string_view uri);

class SpawnUriLauncher final : public UriLauncher {
public:
    explicit SpawnUriLauncher(std::vector<std::filesystem::path> search_path);
    SpawnUriLauncher(const SpawnUriLauncher&) = delete;
    SpawnUriLauncher& operator=(const SpawnUriLauncher&) = delete;
    ~SpawnUriLauncher() override;

    std::expected<void, std::string> open(std::string_view uri) override;

    // Blocks until every child started so far has ended, so that a test can read what its
    // fake handler wrote.
    void wait_for_children_for_tests();

private:
    [[nodiscard]] std::optional<std::filesystem::path> find_program(const std::string& name) const;
    // Collects the children that have ended (a handler such as a settings window may run
    // for long; it is reaped at a later open or left to init when the program ends).
    void reap_finished_locked();

    std::vector<std::filesystem::path> search_path_;
    std::mutex mutex_;
    std::vector<pid_t> children_;
};

}  // namespace mirevo::platform
