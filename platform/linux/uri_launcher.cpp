/*
 * Opens a URI by starting one of the desktop's programs. open() turns the URI into command lines
 * in order of preference, looks up each one's program in the search folders and spawns the first
 * that starts; success means that the program was started, not that it showed anything. The
 * arguments go over as separate strings, with no shell in between. A detached thread per child
 * reaps it and updates the list of running children, which is shared so that it can outlive the
 * launcher.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/child_environment.hpp"
#include "platform/linux/spawn_uri_launcher.hpp"
#include "platform/named_thread.hpp"
#include "platform/os_error.hpp"

namespace mirevo::platform {
namespace {

using CommandLines = std::vector<std::vector<std::string>>;


bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) before the first ":".
bool has_scheme(std::string_view uri) {
    const auto colon = uri.find(':');
    // The colon tests come first, so uri[0] exists when it is read. "/tmp/a:b" fails here on its
    // first character, "a/b:c" below at the slash.
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(uri[0])) return false;
    for (const char c : uri.substr(0, colon)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// Only the GNOME line depends on the page; the others open the same place for Wi-Fi and wired
// networks.
CommandLines network_settings(std::string_view gnome_panel) {
    return {{"gnome-control-center", std::string(gnome_panel)},
            {"systemsettings", "kcm_networkmanagement"},
            {"systemsettings5", "kcm_networkmanagement"},
            {"nm-connection-editor"}};
}

// Whether the colon-separated list of desktop names holds `name` (compared without case).
bool names_desktop(std::string_view desktops, std::string_view name) {
    // Whole entries are compared: for "ubuntu:GNOME" and "gnome", "ubuntu" fails on length, seven
    // characters go, and "GNOME" matches. Without a colon, substr takes all that is left and the
    // round is the last.
    while (true) {
        const auto colon = desktops.find(':');
        const std::string_view entry = desktops.substr(0, colon);
        if (entry.size() == name.size() &&
            std::equal(entry.begin(), entry.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return true;
        }
        if (colon == std::string_view::npos) return false;
        desktops.remove_prefix(colon + 1);
    }
}

// The desktop's own Bluetooth settings first, then the others that may be installed.
CommandLines bluetooth_settings(std::string_view desktop) {
    const std::vector<std::string> gnome{"gnome-control-center", "bluetooth"};
    const std::vector<std::string> kde{"systemsettings", "kcm_bluetooth"};
    const std::vector<std::string> kde5{"systemsettings5", "kcm_bluetooth"};
    const std::vector<std::string> blueman{"blueman-manager"};
    CommandLines own;
    if (names_desktop(desktop, "KDE")) {
        own = {kde, kde5};
    } else if (names_desktop(desktop, "X-Cinnamon") || names_desktop(desktop, "Cinnamon")) {
        own = {{"cinnamon-settings", "bluetooth"}};
    } else if (names_desktop(desktop, "Budgie")) {
        own = {{"budgie-control-center", "bluetooth"}};
    } else if (names_desktop(desktop, "XFCE") || names_desktop(desktop, "MATE") || names_desktop(desktop, "LXQt") ||
               names_desktop(desktop, "LXDE")) {
        own = {blueman};
    }
    CommandLines all = own;
    // Adds what own lacks. KDE gives kde, kde5, gnome, blueman; MATE gives blueman, gnome, kde,
    // kde5; a desktop not named above, GNOME among them, gets the order of this list.
    for (const auto& command : {gnome, kde, kde5, blueman}) {
        if (std::find(all.begin(), all.end(), command) == all.end()) all.push_back(command);
    }
    return all;
}

// What the handler does not inherit: descriptors beyond the standard three (the server's
// sockets would stay open, and its port taken, for as long as a settings window runs) and
// the calling thread's blocked signals and ignored SIGPIPE. Nor does it inherit what this
// process set for itself alone, variables or its raised descriptor limit (ChildEnvironment).
struct SpawnSettings {
    SpawnSettings() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        ::posix_spawnattr_init(&attributes);
        sigset_t none;
        ::sigemptyset(&none);
        ::posix_spawnattr_setsigmask(&attributes, &none);
        // Ignored signals stay ignored across exec. A handler that inherited an ignored SIGCHLD
        // could not collect the exit status of its own children.
        sigset_t defaults;
        ::sigemptyset(&defaults);
        ::sigaddset(&defaults, SIGPIPE);
        ::sigaddset(&defaults, SIGCHLD);
        ::posix_spawnattr_setsigdefault(&attributes, &defaults);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
    ~SpawnSettings() {
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Reaps the child on a thread of its own as soon as it ends. Detached: a handler that
// outlives the program is left to init.
void watch_child(const std::shared_ptr<SpawnUriLauncher::Children>& children, pid_t pid) {
    {
        // Listed before the thread starts, or a child that ends at once could be erased first and
        // then stay in the list for good.
        std::lock_guard lock(children->mutex);
        children->running.push_back(pid);
    }
    try {
        // The thread holds its own shared_ptr, so the mutex and the list are still there when the
        // launcher is gone.
        std::thread([children, pid] {
            prepare_named_thread("mv-uri-reaper");
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            std::lock_guard lock(children->mutex);
            std::erase(children->running, pid);
            children->ended.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the child is not waited for, and stays a zombie until the end.
        std::lock_guard lock(children->mutex);
        // Taken off although it may still run: nothing else would remove it, and
        // wait_for_children_for_tests would wait forever.
        std::erase(children->running, pid);
        children->ended.notify_all();
    }
}

}  // namespace

std::expected<CommandLines, std::string> uri_handler_commands(std::string_view uri, std::string_view desktop) {
    for (const char c : uri) {
        // The cast lets bytes from 0x80 up pass; as negative chars they would count as below 0x20.
        // A null byte must not pass, since it would cut the argument short when open() hands over
        // c_str().
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::unexpected(std::string("control character in uri"));
    }
    if (!has_scheme(uri)) return std::unexpected(std::string("uri without scheme"));

    constexpr std::string_view settings_scheme = "ms-settings:";
    if (uri.starts_with(settings_scheme)) {
        const std::string_view page = uri.substr(settings_scheme.size());
        if (page == "network-wifi") return network_settings("wifi");
        if (page == "network-ethernet" || page == "network-status") return network_settings("network");
        if (page == "bluetooth") return bluetooth_settings(desktop);
        // A page without a counterpart above ends in an error and is not passed on to the general
        // openers.
        return std::unexpected(std::string("unknown settings page"));
    }
    // has_scheme has made sure that the URI begins with a letter, so neither program can take it
    // for an option.
    return CommandLines{{"gio", "open", std::string(uri)}, {"xdg-open", std::string(uri)}};
}

// Gives a cleaned name of at most 64 bytes: "ubuntu:GNOME" becomes "ubuntu/GNOME", in which
// names_desktop, splitting at colons, would not find GNOME. A variable holding only control
// characters is passed over for the next one.
std::string current_desktop_name() {
    for (const char* name : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        std::string text;
        for (const char c : std::string_view(value)) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) continue;
            text += c == ':' ? '/' : c;
        }
        if (text.size() > 64) text.resize(64);
        if (!text.empty()) return text;
    }
    return {};
}

// A desktop passed in wins over the environment even when empty, and a search path passed in is
// used as it stands, without PATH.
SpawnUriLauncher::SpawnUriLauncher(std::vector<std::filesystem::path> search_path, std::optional<std::string> desktop)
    : search_path_(std::move(search_path)) {
    if (desktop) {
        desktop_ = std::move(*desktop);
    } else if (const char* current = std::getenv("XDG_CURRENT_DESKTOP"); current != nullptr) {
        desktop_ = current;
    }
    if (!search_path_.empty()) return;
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        // Only absolute entries are kept: "/usr/bin::bin:/bin" leaves /usr/bin and /bin. A PATH
        // that is set but empty leaves no folder, as the default is for an unset one.
        const auto colon = rest.find(':');
        // An empty entry would mean the working folder, which is no place to find a handler.
        if (const auto entry = rest.substr(0, colon); !entry.empty() && entry.front() == '/') search_path_.emplace_back(entry);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
}

SpawnUriLauncher::~SpawnUriLauncher() = default;

std::optional<std::filesystem::path> SpawnUriLauncher::find_program(const std::string& name) const {
    for (const auto& folder : search_path_) {
        const auto candidate = folder / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::expected<void, std::string> SpawnUriLauncher::open(std::string_view uri) {
    const auto commands = uri_handler_commands(uri, desktop_);
    if (!commands) return std::unexpected(commands.error());

    const SpawnSettings spawn;
    const ChildEnvironment environment;
    std::lock_guard lock(mutex_);
    // Stays as it is when no candidate is found; otherwise it gives way to the error of the last
    // failed spawn.
    std::string last_error = "no handler for the uri";
    for (const auto& command : *commands) {
        const auto program = find_program(command.front());
        if (!program) continue;
        std::vector<char*> argv;
        // The pointers lead into the strings of commands, which must live until posix_spawn
        // returns.
        for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        // glibc reports a failed exec here as well, so a broken candidate falls through to the next.
        const int error = ::posix_spawn(&pid, program->c_str(), &spawn.actions, &spawn.attributes, argv.data(), environment.get());
        if (error == 0) {
            environment.restore_limits_of(pid);
            watch_child(children_, pid);
            return {};
        }
        last_error = os_error_text(error);
    }
    return std::unexpected(last_error);
}

// Returns at once when the list is empty; otherwise each reaper's notify has it checked again.
void SpawnUriLauncher::wait_for_children_for_tests() {
    std::unique_lock lock(children_->mutex);
    children_->ended.wait(lock, [this] { return children_->running.empty(); });
}

std::size_t SpawnUriLauncher::running_children_for_tests() {
    std::lock_guard lock(children_->mutex);
    return children_->running.size();
}

std::shared_ptr<UriLauncher> create_uri_launcher(std::vector<std::filesystem::path> search_path) {
    return std::make_shared<SpawnUriLauncher>(std::move(search_path));
}

}  // namespace mirevo::platform
