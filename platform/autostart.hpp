#pragma once
// Where the program's start at sign-in is recorded, and the startup task of packaged
// installs.
//
// On this desktop the record is an XDG autostart entry, a Desktop Entry file in
// $XDG_CONFIG_HOME/autostart whose Exec line starts the program. The desktop's startup
// settings switch such an entry off without removing it (Hidden=true or
// X-GNOME-Autostart-enabled=false). Nothing here keeps state in memory; every call reads or
// writes the file anew, from any thread.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirevo::platform {

// An autostart entry as read back.
struct AutostartEntry {
    // The Exec value with the Desktop Entry string escapes undone (so it is a command line
    // in the Exec quoting rules); none when the entry has no Exec key.
    std::optional<std::string> exec;
    // Hidden=true or X-GNOME-Autostart-enabled=false.
    bool switched_off = false;
    bool operator==(const AutostartEntry&) const = default;
};

class AutostartEntryStore {
public:
    virtual ~AutostartEntryStore() = default;
    // None when there is no entry; an error text when one exists but cannot be read.
    [[nodiscard]] virtual std::expected<std::optional<AutostartEntry>, std::string> read() const = 0;
    // Makes the entry start `exec` (an Exec value). An existing entry keeps every other line,
    // so one that is switched off stays switched off; without one a new entry is written.
    // An existing entry that cannot be read is left alone and its error returned.
    [[nodiscard]] virtual std::expected<void, std::string> write_exec(std::string_view exec) = 0;
    // Removes the entry; one that is already gone counts as removed.
    [[nodiscard]] virtual std::expected<void, std::string> remove() = 0;
};

// The file name of the program's entry in the autostart folder.
inline constexpr std::string_view autostart_entry_name = "Mirevo.desktop";

// $XDG_CONFIG_HOME/autostart/Mirevo.desktop, with XDG_CONFIG_HOME defaulting to
// $HOME/.config (a relative or empty XDG_CONFIG_HOME is ignored, as the XDG rules ask).
[[nodiscard]] std::expected<std::filesystem::path, std::string> autostart_entry_path(
    std::optional<std::string_view> xdg_config_home, std::optional<std::string_view> home);
// The same, from this process's environment.
[[nodiscard]] std::expected<std::filesystem::path, std::string> default_autostart_entry_path();

// The entry in `file`. Writes replace the file atomically (a temporary file beside it,
// then a rename); a missing autostart folder is created (mode 0700).
[[nodiscard]] std::shared_ptr<AutostartEntryStore> xdg_autostart_entry(std::filesystem::path file);

// One argument of an Exec value: in double quotes, with '"', '`', '$' and '\' escaped by a
// backslash, and every '%' doubled (a lone '%' would be a field code).
[[nodiscard]] std::string quote_exec_argument(std::string_view argument);
// The first argument of an Exec value, its quoting undone: a double-quoted one with its
// backslash escapes, or the text up to the first blank; "%%" is '%' either way. None for an
// empty value or an unclosed quote.
[[nodiscard]] std::optional<std::string> first_exec_argument(std::string_view exec);

// The state of a packaged install's startup task, with the numbers of the system it was
// made for.
enum class StartupTaskState {
    disabled = 0,
    disabled_by_user = 1,
    enabled = 2,
    disabled_by_policy = 3,
    enabled_by_policy = 4,
};

// The startup task "MirevoStartup" of a packaged install. Each call may block until the
// system answers.
class StartupTask {
public:
    virtual ~StartupTask() = default;
    [[nodiscard]] virtual std::expected<StartupTaskState, std::string> query() const = 0;
    // Asks to enable the task; the state afterwards.
    [[nodiscard]] virtual std::expected<StartupTaskState, std::string> request_enable() = 0;
    // Disables the task; the state afterwards.
    [[nodiscard]] virtual std::expected<StartupTaskState, std::string> disable() = 0;
};

// This build is never installed as a package: the stand-in answers every call with an
// error, and running_as_package() is always false.
[[nodiscard]] std::shared_ptr<StartupTask> unpackaged_startup_task();
[[nodiscard]] bool running_as_package();

}  // namespace mirevo::platform
