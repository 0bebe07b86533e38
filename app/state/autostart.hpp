#pragma once
// Start at sign-in: the query and the switch that the view and the command set_autostart
// use, and the two steps that setup runs at every start.
//
// Not packaged (always, in this build), the record is the autostart entry, whose Exec line
// is the autostart command line. Packaged, it is the package's startup task. Nothing here
// lives in memory: every call asks the entry or the task anew. Any thread; nothing is
// locked, and two concurrent changes end with the state of the last one.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/autostart.hpp"

namespace mirevo {

// The argument that makes a start at sign-in a hidden one.
inline constexpr std::string_view hidden_argument = "--hidden";

// Answers to the user (fixed English, not translated).
inline constexpr std::string_view autostart_path_unreadable = "Windows could not read the app path.";
inline constexpr std::string_view autostart_still_off = "Allow Mirevo in Settings under Apps \u2192 Startup.";
inline constexpr std::string_view startup_task_disabled_by_user = "Turn Mirevo on in Task Manager under Startup apps.";
inline constexpr std::string_view startup_task_refused = "Windows did not allow Mirevo to start at sign-in.";
inline constexpr std::string_view startup_task_kept_by_policy = "Windows policy keeps this startup item enabled.";

// The program path quoted as one Exec argument, then " --hidden". The path's error text
// when it could not be found; autostart_path_unreadable when it is not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> run_command_line(
    const std::expected<std::filesystem::path, std::string>& program);

struct AutostartServices {
    std::shared_ptr<platform::AutostartEntryStore> entry;
    std::shared_ptr<platform::StartupTask> task;
    // Asked anew by every operation.
    std::function<bool()> packaged;
    // What the entry starts: the installed launcher (/usr/bin/mirevo-desktop for the
    // package, ~/.local/bin/mirevo-desktop per user, never a versioned folder), or the
    // program itself where it is not installed.
    std::function<std::expected<std::filesystem::path, std::string>()> program_path;
    // An installed program (the package, the per-user install) takes the entry over at start
    // while it is on, when the program that the entry starts (its Exec's first argument) is
    // one this may take the place of: gone, a build tree, a versioned folder of this same
    // install. Another install's launcher keeps its entry. Unset (not installed): an entry
    // naming another path is always left alone.
    std::function<bool(const std::filesystem::path& program)> may_take_over{};
};

class Autostart {
public:
    explicit Autostart(AutostartServices services);

    // Packaged: the task is enabled (by the user or by policy); false on any error.
    // Otherwise: an entry exists with an Exec line and is not switched off in the desktop's
    // startup settings.
    [[nodiscard]] bool enabled() const;

    // Turns start at sign-in on or off; the text for the user when that did not work.
    // Not packaged, on: writes the command line into the entry and answers
    // autostart_still_off when the entry stays switched off; an entry that is switched off
    // already is left as it is (rewriting it would undo the user's choice) with the same
    // answer. Off: removes the entry; no entry is success, and an entry that cannot be
    // read is an error, not success.
    [[nodiscard]] std::expected<void, std::string> apply(bool on) const;

    // Setup's two steps, not packaged only, every failure ignored: an entry whose Exec is
    // the command line with its double quotes removed gets the quoted one (a different
    // path is left alone, except one that may_take_over allows while the entry is on); and
    // at the first run autostart is turned on.
    void run_start_steps(bool first_run) const;

private:
    AutostartServices services_;
};

}  // namespace mirevo
