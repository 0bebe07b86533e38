/*
 * Works out where a per-user install lives and changes it on disk. UserLayout only builds paths;
 * the free functions read the disk afresh at each call, so no install state is cached. A new
 * version goes through make_staging_folder(), is filled by the caller, then through
 * place_version() and switch_current(), which needs the version folder to be in place already.
 * write_launcher() links the program through `current`, so a later switch leaves the launcher
 * untouched. Names are checked with is_version_name() before they become a folder to place, switch
 * to or remove.
 */
#include "app/install/user_layout.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace mirevo::install {
namespace fs = std::filesystem;

namespace {

std::string failed(std::string_view what, const fs::path& path, int code) {
    return std::string(what) + " " + path.string() + ": " + platform::os_error_text(code);
}

std::string failed(std::string_view what, const fs::path& path, const std::error_code& error) {
    return std::string(what) + " " + path.string() + ": " + platform::os_error_text(error);
}

// False for a missing, empty or relative value alike; user_layout() turns that into an error for
// HOME and into the default folder for XDG_DATA_HOME.
bool absolute_text(std::optional<std::string_view> text) { return text && !text->empty() && text->front() == '/'; }

// A name beside `target` that no listing takes for a version, unique within this process
// and, through the pid, among processes.
fs::path temporary_beside(const fs::path& target, std::string_view kind) {
    // Staying in the target's own folder keeps the later rename on one file system. For `current`,
    // kind "new", pid 4242 and a first call, the name is ".current.new-4242-0"; the leading dot
    // makes is_version_name() refuse it.
    static std::atomic<unsigned> counter{0};
    return target.parent_path() / ("." + target.filename().string() + "." + std::string(kind) + "-" +
                                   std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

// Makes a directory's entries (a rename, a new link) survive a crash.
void sync_folder(const fs::path& folder) {
    // Best effort: the rename before it has already taken effect, so a folder that cannot be
    // opened or synced is not reported as a failed change.
    platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) (void)::fsync(fd.get());
}

// A symlink holding `target`, renamed over `link`.
std::expected<void, std::string> replace_link(const fs::path& link, std::string_view target) {
    const fs::path temporary = temporary_beside(link, "new");
    if (::symlink(std::string(target).c_str(), temporary.c_str()) != 0) {
        return std::unexpected(failed("Could not create", temporary, errno));
    }
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
        // Kept before unlink(), which may overwrite errno and so change the reason given to the
        // user.
        const int error = errno;
        (void)::unlink(temporary.c_str());
        return std::unexpected(failed("Could not replace", link, error));
    }
    sync_folder(link.parent_path());
    return {};
}

std::expected<void, std::string> make_folders(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(failed("Could not create", folder, error));
    // is_directory() follows links, so a folder reached through a link is accepted.
    if (!fs::is_directory(folder, error)) return std::unexpected(folder.string() + " is not a folder.");
    return {};
}

// stat() follows links, so a linked program counts when its target is a regular file with the
// owner's execute bit. A missing file gives false, not an error.
bool holds_program(const fs::path& tree) {
    struct stat info {};
    return ::stat(program_in(tree).c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0;
}

bool identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool identifiers(std::string_view text) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // With no further dot, the length is npos and the part runs to the end. A trailing dot, as
        // in "beta.", leaves an empty last part, which is refused.
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), identifier_char)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Digits only, without a leading zero: "0" and "10" pass, "01" and "" do not.
bool number(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           (text.size() == 1 || text.front() != '0');
}

}  // namespace

UserLayout::UserLayout(fs::path home, fs::path data_home) : home_(std::move(home)), data_home_(std::move(data_home)) {}

fs::path UserLayout::root() const { return home_ / ".local" / "lib" / std::string(program_name); }
// Joins the name unchecked, so callers that act on the folder test it with is_version_name()
// first.
fs::path UserLayout::version_folder(std::string_view version) const { return root() / std::string(version); }
fs::path UserLayout::current_link() const { return root() / std::string(current_link_name); }
fs::path UserLayout::bin_folder() const { return home_ / ".local" / "bin"; }
fs::path UserLayout::launcher() const { return bin_folder() / std::string(program_name); }

fs::path program_in(const fs::path& tree) { return tree / "bin" / std::string(program_name); }

fs::path windows_program_in(const fs::path& tree) {
    return tree / "lib" / std::string(program_name) / std::string(windows_program_file);
}

std::expected<UserLayout, std::string> user_layout(std::optional<std::string_view> home,
                                                   std::optional<std::string_view> xdg_data_home) {
    if (!absolute_text(home)) {
        return std::unexpected(std::string("HOME is not set to a folder, so there is no home to install in."));
    }
    // Normalised as text only, without looking at the disk: "/home/u/../v" becomes "/home/v", and
    // links stay unresolved.
    const fs::path home_path = fs::path(std::string(*home)).lexically_normal();
    fs::path data_home = absolute_text(xdg_data_home) ? fs::path(std::string(*xdg_data_home)).lexically_normal()
                                                      : home_path / ".local" / "share";
    return UserLayout(home_path, std::move(data_home));
}

std::expected<UserLayout, std::string> default_user_layout() {
    // The views point into the environment's own strings; user_layout() copies them into paths
    // before it returns, so none outlives this call.
    auto from = [](const char* name) -> std::optional<std::string_view> {
        const char* value = std::getenv(name);
        return value == nullptr ? std::nullopt : std::optional<std::string_view>(value);
    };
    return user_layout(from("HOME"), from("XDG_DATA_HOME"));
}

bool is_version_name(std::string_view name) {
    const std::size_t plus = name.find('+');
    if (plus != std::string_view::npos) {
        if (!identifiers(name.substr(plus + 1))) return false;
        name = name.substr(0, plus);
    }
    const std::size_t dash = name.find('-');
    if (dash != std::string_view::npos) {
        if (!identifiers(name.substr(dash + 1))) return false;
        name = name.substr(0, dash);
    }
    const std::size_t first = name.find('.');
    if (first == std::string_view::npos) return false;
    const std::size_t second = name.find('.', first + 1);
    if (second == std::string_view::npos) return false;
    return number(name.substr(0, first)) && number(name.substr(first + 1, second - first - 1)) &&
           number(name.substr(second + 1));
}

std::expected<std::optional<std::string>, std::string> current_version(const UserLayout& layout) {
    const fs::path link = layout.current_link();
    std::error_code error;
    const fs::file_status status = fs::symlink_status(link, error);
    // Tested before `error`, because a missing path may set the error as well, and no `current` is
    // a normal answer here.
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    if (error) return std::unexpected(failed("Could not read", link, error));
    if (status.type() != fs::file_type::symlink) return std::unexpected(link.string() + " is not a link to a version.");
    const fs::path target = fs::read_symlink(link, error);
    if (error) return std::unexpected(failed("Could not read", link, error));
    // The link must hold the bare name, as switch_current() writes it; an absolute path or one
    // with a slash is refused even if it leads to a version folder.
    if (!is_version_name(target.native())) {
        return std::unexpected(link.string() + " points at " + target.string() + ", which is not a version folder.");
    }
    return target.native();
}

std::expected<std::vector<std::string>, std::string> installed_versions(const UserLayout& layout) {
    std::vector<std::string> versions;
    std::error_code error;
    fs::directory_iterator it(layout.root(), error);
    if (error == std::errc::no_such_file_or_directory) return versions;
    if (error) return std::unexpected(failed("Could not list", layout.root(), error));
    for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().native();
        // The link test comes first because is_directory() follows links and would count a linked
        // folder as a version.
        if (!is_version_name(name) || entry.is_symlink(error) || !entry.is_directory(error)) continue;
        if (holds_program(entry.path())) versions.push_back(name);
    }
    // Byte order puts "1.10.0" before "1.9.0", so the last entry need not be the newest.
    std::sort(versions.begin(), versions.end());
    return versions;
}

// Both paths are resolved before comparing, so a home reached through links still matches. A
// launcher path resolves through `current` to <root>/1.2.0/bin/mirevo-desktop and gives "1.2.0".
// The program must lie at exactly that depth, and a path that cannot be resolved gives none.
std::optional<std::string> installed_version_of(const UserLayout& layout, const fs::path& program) {
    std::error_code error;
    const fs::path root = fs::weakly_canonical(layout.root(), error);
    if (error) return std::nullopt;
    const fs::path resolved = fs::weakly_canonical(program, error);
    if (error || resolved.filename() != std::string(program_name)) return std::nullopt;
    const fs::path bin = resolved.parent_path();
    const fs::path tree = bin.parent_path();
    if (bin.filename() != "bin" || tree.parent_path() != root) return std::nullopt;
    const std::string version = tree.filename().native();
    if (!is_version_name(version)) return std::nullopt;
    return version;
}

std::expected<fs::path, std::string> make_staging_folder(const UserLayout& layout) {
    if (auto made = make_folders(layout.root()); !made) return std::unexpected(made.error());
    // Lies under the root so that place_version() can rename it into place. mkdtemp() writes the
    // chosen name over the X's, which is why the string is mutable and is returned afterwards.
    std::string pattern = (layout.root() / ".staging-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(failed("Could not create a folder in", layout.root(), errno));
    return fs::path(pattern);
}

std::expected<void, std::string> place_version(const UserLayout& layout, const fs::path& staging,
                                               std::string_view version) {
    if (!is_version_name(version)) return std::unexpected("\"" + std::string(version) + "\" is not a version.");
    if (!holds_program(staging)) return std::unexpected(staging.string() + " does not hold the program.");
    // mkdtemp made it private; the installed tree is readable like any program's.
    if (::chmod(staging.c_str(), 0755) != 0) return std::unexpected(failed("Could not open up", staging, errno));
    const fs::path target = layout.version_folder(version);

    // Succeeds when the version is absent or its folder is empty; a filled folder gives EEXIST or
    // ENOTEMPTY and goes on to the swap below.
    if (::rename(staging.c_str(), target.c_str()) == 0) {
        sync_folder(layout.root());
        return {};
    }
    if (errno != EEXIST && errno != ENOTEMPTY) return std::unexpected(failed("Could not move in", target, errno));

    // That version is there already: swap the two whole folders, then remove the old one.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        sync_folder(layout.root());
        // The new version is in place by now, so a failure to delete the old tree does not turn
        // the result into an error.
        std::error_code ignored;
        fs::remove_all(staging, ignored);  // now the old folder
        return {};
    }
    // These three codes are taken to mean that the swap is unsupported here; any other error ends
    // the call with both folders where they were.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return std::unexpected(failed("Could not replace", target, errno));
    }
    // A file system that cannot swap: the old folder aside, the new one in, the old one
    // back if that fails.
    const fs::path aside = temporary_beside(target, "old");
    if (::rename(target.c_str(), aside.c_str()) != 0) return std::unexpected(failed("Could not move aside", target, errno));
    if (::rename(staging.c_str(), target.c_str()) != 0) {
        // Saved before the rename that puts the old folder back, which may change errno.
        const int error = errno;
        (void)::rename(aside.c_str(), target.c_str());
        return std::unexpected(failed("Could not move in", target, error));
    }
    sync_folder(layout.root());
    std::error_code ignored;
    fs::remove_all(aside, ignored);
    return {};
}

std::expected<void, std::string> switch_current(const UserLayout& layout, std::string_view version) {
    if (!is_version_name(version)) return std::unexpected("\"" + std::string(version) + "\" is not a version.");
    // Checked before the link is touched, so a version without its program leaves `current`
    // pointing where it did.
    if (!holds_program(layout.version_folder(version))) {
        return std::unexpected(layout.version_folder(version).string() + " does not hold the program.");
    }
    // The target is just "1.2.0", resolved from the root, so the link holds no absolute path.
    return replace_link(layout.current_link(), version);
}

std::string launcher_target_for(const UserLayout& layout) {
    std::error_code error;
    const fs::path bin = fs::weakly_canonical(layout.bin_folder(), error);
    if (error) return std::string(launcher_target);
    const fs::path root = fs::weakly_canonical(layout.root(), error);
    if (error) return std::string(launcher_target);
    // `current` is added after the root is resolved. Resolving it too would tie the launcher to
    // one version and later switches would not reach it.
    const fs::path program = program_in(root / std::string(current_link_name));
    // With ~/.local/bin linked to /home/u/dotfiles/bin, this gives
    // "../../.local/lib/mirevo-desktop/current/bin/mirevo-desktop"; with no links it equals
    // launcher_target.
    const fs::path relative = program.lexically_relative(bin);
    return relative.empty() ? program.native() : relative.native();
}

std::expected<void, std::string> write_launcher(const UserLayout& layout) {
    if (auto made = make_folders(layout.bin_folder()); !made) return std::unexpected(made.error());
    const fs::path launcher = layout.launcher();
    std::error_code error;
    const fs::file_status status = fs::symlink_status(launcher, error);
    // symlink_status() looks at the link itself, so a dangling launcher still counts as a link and
    // is replaced.
    if (status.type() != fs::file_type::not_found && status.type() != fs::file_type::symlink) {
        return std::unexpected(launcher.string() + " is not Mirevo's launcher; move it away, then install again.");
    }
    return replace_link(launcher, launcher_target_for(layout));
}

// Compares the link's text without following it, so a launcher whose program is already gone is
// still recognised. A missing launcher or a plain file cannot be read as a link and gives false.
bool launcher_is_ours(const UserLayout& layout) {
    std::error_code error;
    const fs::path target = fs::read_symlink(layout.launcher(), error);
    if (error) return false;
    return target.native() == launcher_target || target.native() == launcher_target_for(layout) ||
           target == program_in(layout.current_link());
}

std::expected<void, std::string> remove_version(const UserLayout& layout, std::string_view version) {
    // Keeps names such as "" or ".." away from remove_all(), which would otherwise delete the root
    // or its parent.
    if (!is_version_name(version)) return std::unexpected("\"" + std::string(version) + "\" is not a version.");
    const auto current = current_version(layout);
    if (current && *current && **current == version) {
        return std::unexpected("Mirevo " + std::string(version) + " is the current version; it stays.");
    }
    std::error_code error;
    // A version that is not there is no error, so removing it again succeeds.
    fs::remove_all(layout.version_folder(version), error);
    if (error) return std::unexpected(failed("Could not remove", layout.version_folder(version), error));
    return {};
}

}  // namespace mirevo::install
