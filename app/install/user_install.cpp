/*
 * Installs an unpacked release tree for one user and takes an install away again. Installing
 * checks the version, the tree, the paths and the launcher's place, then copies to a staging
 * folder, places that as the version's folder, writes the desktop's files, switches `current`,
 * writes the launcher and finally runs it; the first error ends it. Uninstalling instead goes on
 * past failures, gathers them and reports them together. Both refresh the desktop's caches after
 * changing its files.
 */
#include "app/install/user_install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <system_error>

#include "app/install/leftovers.hpp"
#include "app/install/program_version.hpp"
#include "core/frame/message.hpp"
#include "platform/autostart.hpp"
#include "platform/child_environment.hpp"
#include "platform/install_marker.hpp"
#include "platform/linux/desktop_entry.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace mirevo::install {
namespace fs = std::filesystem;

namespace {

// Relative to a version's folder. install_for_user only names this file in the command it shows;
// it does not install the rule itself.
constexpr std::string_view uinput_rule = "lib/udev/rules.d/70-mirevo-uinput.rules";

// Reads the whole file into memory with its bytes unchanged: copy_atomically sends icons through
// here as well as text.
std::expected<std::string, std::string> read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("Could not read " + file.string() + ".");
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `bytes` into `file`, whole or not at all: a temporary file beside it, written and synced,
// then renamed over it. Missing folders are made.
std::expected<void, std::string> write_atomically(const fs::path& file, std::string_view bytes) {
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error) return std::unexpected("Could not create " + file.parent_path().string() + ": " + platform::os_error_text(error));
    // rename needs both names on one file system, which the shared folder gives, and the pid keeps
    // two processes off the same temporary file. For a.svg in process 42 the name is
    // .a.svg.new-42.
    const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".new-" + std::to_string(::getpid()));
    platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return std::unexpected("Could not write " + file.string() + ": " + platform::os_error_text(errno));
    // The error code comes in as an argument, so it is taken from errno before unlink can change
    // it.
    auto fail = [&](int code) -> std::expected<void, std::string> {
        (void)::unlink(temporary.c_str());
        return std::unexpected("Could not write " + file.string() + ": " + platform::os_error_text(code));
    };
    // write may take fewer bytes than offered, so the next turn goes on from `done`. With empty
    // `bytes` the loop does not run and an empty file is put in place.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so that a power cut does not leave the final name on contents that
    // never reached the disk.
    if (::fsync(fd.get()) != 0) return fail(errno);
    // close can still report a write error; it is asked while the old file is in place.
    if (const int code = fd.close(); code != 0) return fail(code);
    if (::rename(temporary.c_str(), file.c_str()) != 0) return fail(errno);
    return {};
}

// Carries the contents only: the new file is created with mode 0644 less the umask, whatever mode
// `from` has.
std::expected<void, std::string> copy_atomically(const fs::path& from, const fs::path& to) {
    auto bytes = read_text(from);
    if (!bytes) return std::unexpected(bytes.error());
    return write_atomically(to, *bytes);
}

// Looks the tool up on PATH and waits for it to end, but passes neither a failed start nor its
// exit status on: a missing cache tool does not fail an install.
void run_found_tool(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // The pointers lead into the strings of `arguments`, which must stay unchanged until the
    // spawn.
    for (const std::string& each : arguments) argv.push_back(const_cast<char*>(each.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const platform::ChildEnvironment environment;
    if (::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environment.get()) == 0) {
        environment.restore_limits_of(child);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}

void run_tool(const UserInstallOptions& options, std::vector<std::string> arguments) {
    // A function set in the options gets the argument list in place of a spawned process.
    if (options.run_tool) {
        options.run_tool(arguments);
    } else {
        run_found_tool(arguments);
    }
}

// The tools build their caches from what the folders hold, so this has to run after the files are
// written or removed. A folder that does not exist is passed over.
void refresh_desktop(const UserLayout& layout, const UserInstallOptions& options) {
    const fs::path hicolor = layout.data_home() / "icons" / "hicolor";
    const fs::path applications = layout.data_home() / "applications";
    std::error_code error;
    // -t does without an index.theme in the folder, and -f rebuilds even a cache that looks up to
    // date.
    if (fs::is_directory(hicolor, error)) run_tool(options, {"gtk-update-icon-cache", "-q", "-t", "-f", hicolor.string()});
    if (fs::is_directory(applications, error)) run_tool(options, {"update-desktop-database", "-q", applications.string()});
}

// Called after each stage of install_for_user with the stage's name. An error from the hook is
// returned as if the stage had failed, so the state left after any stage can be produced on
// purpose.
std::expected<void, std::string> step_done(const UserInstallOptions& options, std::string_view step) {
    if (options.fail_after_step_for_tests) return options.fail_after_step_for_tests(step);
    return {};
}

// What a release tree must hold to be installed; none when it does, else what is wrong.
std::optional<std::string> check_tree(const fs::path& tree, std::string_view version) {
    const fs::path share = tree / "share";
    std::error_code error;
    struct stat info {};
    // The program, and the windows' program: without it the program would run, but never
    // show a window.
    for (const fs::path& program : {program_in(tree), windows_program_in(tree)}) {
        // stat follows links, so a link to a regular file passes. The test is for the owner's
        // execute bit, not for what the calling user may do.
        if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0) {
            return program.string() + " is missing";
        }
    }
    for (const fs::path& needed : {desktop_entry_in(share), metainfo_in(share)}) {
        if (!fs::is_regular_file(needed, error)) return needed.string() + " is missing";
    }
    if (icons_in(share).empty()) return "its icons are missing";
    // A marker that cannot be read brings its own reason; a tree without one and a tree of another
    // kind share the next message.
    const auto marker = platform::read_install_marker(tree);
    if (!marker) return marker.error();
    if (!*marker || (*marker)->kind != platform::InstalledAs::per_user) {
        return "it is not the release archive for a per-user install";
    }
    // `version` names the folder the tree goes into, so the two must agree: a tree marked 1.2.0 is
    // turned down when 1.1.0 is asked for.
    if ((*marker)->version != version) return "it holds version " + (*marker)->version + ", not " + std::string(version);
    return std::nullopt;
}

// Compares the folders themselves, not their spelling, so a path through a link still matches.
// When one of them does not exist the answer is false, which is what a first install of a version
// relies on to go on and copy.
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}

// The tree's files into `staging`: folders, regular files (with their permission bits) and
// links as links.
std::expected<void, std::string> copy_tree(const fs::path& tree, const fs::path& staging) {
    std::error_code error;
    // The contents go directly into `staging`: tree/bin becomes staging/bin. Without copy_symlinks
    // a link would be followed and copied as what it points to.
    fs::copy(tree, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (error) return std::unexpected("Could not copy " + tree.string() + ": " + platform::os_error_text(error));
    return {};
}

// Walks PATH from colon to colon and compares normalised text without asking the file system: in
// "/usr/bin:/home/u/.local/./bin" the second entry matches /home/u/.local/bin.
bool on_path(const fs::path& folder) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        // For the last entry `colon` is npos and substr takes all that is left; the comparison
        // stands before the npos test so that this entry is looked at too.
        if (fs::path(std::string(rest.substr(0, colon))).lexically_normal() == folder.lexically_normal()) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

// A path in single quotes for a shell command line the user copies.
std::string shell_quoted(const fs::path& path) {
    std::string out = "'";
    for (char c : path.native()) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The path as text for the user: what is not UTF-8 shows as U+FFFD.
std::string as_text(std::string_view path) {
    return replace_invalid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
}

// The desktop's entries are UTF-8 text: GLib reads an Exec that is not as no command at all,
// so an entry naming a launcher whose path is not UTF-8 would start nothing from the menu
// or at sign-in.
std::optional<std::string> path_not_utf8(const UserLayout& layout) {
    for (const fs::path& path : {layout.launcher(), layout.data_home()}) {
        // Replacement changes the text only where bytes are not valid UTF-8, so a difference is
        // the test itself, and the replaced form is what the message can show.
        if (const std::string text = as_text(path.native()); text != path.native()) {
            return "Mirevo cannot be installed for this user: the path " + text +
                   " is not UTF-8 text, and the desktop's menu entries must be. Nothing was changed.";
        }
    }
    return std::nullopt;
}

// How long the launcher may take to say its version once it is written.
constexpr std::chrono::seconds launcher_check_timeout{10};

}  // namespace

fs::path desktop_entry_in(const fs::path& share) {
    return share / "applications" / (std::string(desktop_id) + ".desktop");
}

fs::path metainfo_in(const fs::path& share) { return share / "metainfo" / (std::string(desktop_id) + ".metainfo.xml"); }

// The paths are relative to hicolor, so the same list serves the release's share folder and the
// user's data folder: installing joins each to both. A folder that is missing gives an empty list,
// which check_tree reports as missing icons.
std::vector<fs::path> icons_in(const fs::path& share) {
    std::vector<fs::path> icons;
    const fs::path hicolor = share / "icons" / "hicolor";
    std::error_code error;
    fs::recursive_directory_iterator it(hicolor, error);
    if (error) return icons;
    for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().native();
        // The user's hicolor folder holds other programs' icons too, and uninstalling deletes what
        // this returns, so the file name must match exactly.
        if ((name == std::string(desktop_id) + ".png" || name == std::string(desktop_id) + ".svg") &&
            entry.is_regular_file(error)) {
            icons.push_back(entry.path().lexically_relative(hicolor));
        }
    }
    // Directory order is unspecified; sorting makes the result the same on each run.
    std::sort(icons.begin(), icons.end());
    return icons;
}

// The path is quoted because a space in it would otherwise split Exec into several arguments.
// uninstall_for_user quotes the launcher the same way to recognise an autostart entry.
std::string desktop_entry_for_launcher(std::string_view entry, const fs::path& launcher) {
    return platform::with_exec(entry, platform::quote_exec_argument(launcher.native()));
}

std::expected<void, std::string> install_desktop_files(const fs::path& tree, const UserLayout& layout,
                                                       const UserInstallOptions& options) {
    const fs::path share = tree / "share";
    const fs::path data = layout.data_home();
    // Read before anything is written, so an unreadable entry leaves the user's data folder as it
    // was.
    auto entry = read_text(desktop_entry_in(share));
    if (!entry) return std::unexpected(entry.error());
    for (const fs::path& icon : icons_in(share)) {
        // An error here leaves the icons already copied; a repeated install writes over them.
        if (auto copied = copy_atomically(share / "icons" / "hicolor" / icon, data / "icons" / "hicolor" / icon); !copied) {
            return copied;
        }
    }
    if (auto copied = copy_atomically(metainfo_in(share), metainfo_in(data)); !copied) return copied;
    // The entry last: the menu shows it only once its icon is there.
    if (auto written = write_atomically(desktop_entry_in(data), desktop_entry_for_launcher(*entry, layout.launcher()));
        !written) {
        return written;
    }
    refresh_desktop(layout, options);
    return {};
}

std::expected<std::string, std::string> install_for_user(const fs::path& tree, std::string_view version,
                                                         const UserLayout& layout, const UserInstallOptions& options) {
    // The version becomes a folder name, so it is checked before a path is built from it.
    if (!is_version_name(version)) return std::unexpected("\"" + std::string(version) + "\" is not a version.");
    if (auto wrong = check_tree(tree, version)) {
        return std::unexpected("Mirevo cannot be installed from " + tree.string() + ": " + *wrong +
                               ". Unpack the release archive again and run its bin/mirevo-desktop --install.");
    }
    if (auto not_utf8 = path_not_utf8(layout)) return std::unexpected(*not_utf8);
    // The launcher's place is checked before anything changes.
    {
        std::error_code error;
        // symlink_status looks at the link itself, so a launcher whose target is gone still counts
        // as a link and can be replaced. A lookup that fails for another reason than absence gives
        // neither type and stops the install as well.
        const fs::file_status status = fs::symlink_status(layout.launcher(), error);
        if (status.type() != fs::file_type::not_found && status.type() != fs::file_type::symlink) {
            return std::unexpected(layout.launcher().string() +
                                   " is not Mirevo's launcher; move it away, then install again. Nothing was changed.");
        }
    }

    const fs::path target = layout.version_folder(version);
    // When the program runs from the version's own folder there is nothing to copy, and the steps
    // below renew the desktop files, `current` and the launcher.
    if (!same_folder(tree, target)) {
        auto staging = make_staging_folder(layout);
        if (!staging) return std::unexpected(staging.error());
        // Until the version is placed, an error takes the staging folder with it. A clean-up that
        // fails is ignored so that the first reason is the one reported.
        auto discard = [&](std::string why) -> std::expected<std::string, std::string> {
            std::error_code ignored;
            fs::remove_all(*staging, ignored);
            return std::unexpected(std::move(why));
        };
        // mkdtemp made the folder; the tree goes inside it as it is.
        if (auto copied = copy_tree(tree, *staging); !copied) return discard(copied.error());
        if (auto step = step_done(options, "copy"); !step) return discard(step.error());
        if (auto placed = place_version(layout, *staging, version); !placed) return discard(placed.error());
    }
    // From here on an error returns without undoing the steps before it; the version's folder
    // stays.
    if (auto step = step_done(options, "place"); !step) return std::unexpected(step.error());
    // Taken from the placed copy, but the entry names the launcher and not this folder, so it does
    // not depend on which version is current.
    if (auto desktop = install_desktop_files(target, layout, options); !desktop) return std::unexpected(desktop.error());
    if (auto step = step_done(options, "desktop"); !step) return std::unexpected(step.error());
    // The launcher reaches the program through `current`, so on a first install `current` has to
    // be there before the launcher is of use.
    if (auto switched = switch_current(layout, version); !switched) return std::unexpected(switched.error());
    if (auto step = step_done(options, "current"); !step) return std::unexpected(step.error());
    if (auto launcher = write_launcher(layout); !launcher) return std::unexpected(launcher.error());
    if (auto step = step_done(options, "launcher"); !step) return std::unexpected(step.error());
    // What the menu, the start at sign-in and an update's restart run: it must start this
    // version, wherever ~/.local/bin lies.
    if (auto answers = check_program_version(layout.launcher(), version, launcher_check_timeout,
                                             "the launcher " + layout.launcher().string());
        !answers) {
        return std::unexpected("Mirevo " + std::string(version) + " was put in " + target.string() + ", but " +
                               answers.error() + ", so the application menu and the start at sign-in cannot start it.");
    }

    std::string said = "Installed Mirevo " + std::string(version) + " in " + target.string() +
                       ": start it from the application menu or with " + layout.launcher().string();
    said += on_path(layout.bin_folder()) ? "." : " (" + layout.bin_folder().string() + " is not on your PATH yet).";
    said += "\n";
    // The install is already done, so this only adds advice to the text. access also fails when
    // the device does not exist, which is why the commands load the module as well.
    if (::access(options.uinput.c_str(), W_OK) != 0) {
        said += options.uinput.string() +
                " is not writable for you, so keys and the mouse reach X11 windows only and there are no gamepads."
                " These two commands let the user at the screen use it:\n"
                "  sudo install -m 644 " +
                shell_quoted(target / std::string(uinput_rule)) +
                " /etc/udev/rules.d/\n"
                "  sudo sh -c 'modprobe uinput && udevadm control --reload && udevadm trigger --name-match=uinput'\n";
    }
    return said;
}

std::expected<std::string, std::string> uninstall_for_user(const UserLayout& layout, const UserInstallOptions& options) {
    std::error_code error;
    // Asked before anything is removed, because the closing text depends on it. Either the folder
    // or the launcher alone is enough to count as installed.
    const bool was_installed = fs::exists(layout.root(), error) || launcher_is_ours(layout);
    std::vector<std::string> failures;
    auto remove_file = [&](const fs::path& file) {
        // A file that is not there is no failure: an interrupted install may have written only
        // some of them, and a second uninstall finds none.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            failures.push_back(file.string() + ": " + platform::os_error_text(errno));
        }
    };

    // An autostart entry that would start the launcher about to go.
    if (options.autostart_entry) {
        const auto store = platform::xdg_autostart_entry(*options.autostart_entry);
        const auto entry = store->read();
        const std::string ours = platform::quote_exec_argument(layout.launcher().native());
        // Compared by prefix because arguments may follow the program: the launcher followed by
        // --hidden matches, while an entry that starts the package's program does not and stays.
        // An entry that cannot be read is left as well.
        if (entry && *entry && (*entry)->exec && (*entry)->exec->starts_with(ours)) {
            if (auto removed = store->remove(); !removed) failures.push_back(removed.error());
        }
    }
    // Something else under the launcher's name is left where it is, just as install_for_user
    // refuses to replace it.
    if (launcher_is_ours(layout)) remove_file(layout.launcher());
    remove_file(desktop_entry_in(layout.data_home()));
    remove_file(metainfo_in(layout.data_home()));
    // The list comes from the user's folder as it is now, not from a release, so icons go
    // whichever version wrote them.
    for (const fs::path& icon : icons_in(layout.data_home())) remove_file(layout.data_home() / "icons" / "hicolor" / icon);

    // The program's own folder holds nothing of the user's: every version, current, and
    // whatever an interrupted install left.
    fs::remove_all(layout.root(), error);
    // A root that was already gone is no error for remove_all.
    if (error) failures.push_back(layout.root().string() + ": " + platform::os_error_text(error));
    // With the root gone, the partial downloads are what is left for remove_leftovers to find.
    if (options.update_downloads) {
        (void)remove_leftovers(layout, *options.update_downloads);
        (void)::rmdir(options.update_downloads->c_str());  // only when nothing else is in it
    }
    refresh_desktop(layout, options);

    // Reported only after each step had its turn, so one file that cannot be removed does not keep
    // the others.
    if (!failures.empty()) {
        std::string text = "Mirevo could not be removed completely:";
        for (const std::string& each : failures) text += "\n  " + each;
        return std::unexpected(text);
    }
    const fs::path data = layout.data_home() / "app.mirevo.desktop";
    if (!was_installed) return "Mirevo was not installed for this user; nothing was removed.\n";
    return "Removed Mirevo from " + layout.root().string() + "; your pairings and settings stay in " + data.string() +
           ".\n";
}

}  // namespace mirevo::install
