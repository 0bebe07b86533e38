#include "app/updates/release_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>

#include "app/updates/start_trial.hpp"
#include "app/updates/step_times.hpp"
#include "platform/os_error.hpp"

namespace mirevo::updates {
namespace {

namespace fs = std::filesystem;
using platform::os_error_text;

// Removes a folder at the end of its scope unless kept.
class RemoveUnlessKept {
public:
    explicit RemoveUnlessKept(fs::path folder) : folder_(std::move(folder)) {}
    RemoveUnlessKept(const RemoveUnlessKept&) = delete;
    RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
    ~RemoveUnlessKept() {
        if (folder_.empty()) return;
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    void keep() { folder_.clear(); }

private:
    fs::path folder_;
};

std::expected<void, std::string> check_program_file(const fs::path& program) {
    struct stat info {};
    if (::lstat(program.c_str(), &info) != 0) return std::unexpected("the release has no program: " + os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected("the release's program is not a regular file");
    if ((info.st_mode & S_IXUSR) == 0) return std::unexpected("the release's program is not executable");
    return {};
}

}  // namespace

std::expected<void, std::string> install_release(int verified_fd, std::string_view version, std::string_view running,
                                                 const install::UserLayout& layout,
                                                 const ReleaseInstallOptions& options) {
    if (!install::is_version_name(version)) return std::unexpected("the release's version cannot name a folder");
    if (version == running) return std::unexpected("this version is the one running");
    StepTimes times;
    auto staging = install::make_staging_folder(layout);
    if (!staging) return std::unexpected(staging.error());
    RemoveUnlessKept staged(*staging);

    if (auto unpacked = unpack_release(verified_fd, *staging, options.unpack); !unpacked) {
        return std::unexpected(unpacked.error());
    }
    times.done("unpack");
    const fs::path program = install::program_in(*staging);
    if (auto file = check_program_file(program); !file) return file;
    if (auto said = check_program_version(program, version, options.version_timeout); !said) return said;
    times.done("version check");

    // A folder of this version that is there already may be what `current` points at (a
    // version that was switched to, then fell back from, or that --install put there): it is
    // replaced by the new copy, but never removed when a later step fails.
    std::error_code error;
    const bool was_there = fs::exists(fs::symlink_status(layout.version_folder(version), error));
    if (auto placed = install::place_version(layout, *staging, version); !placed) return placed;
    staged.keep();
    RemoveUnlessKept placed(was_there ? fs::path() : layout.version_folder(version));

    const fs::path root = layout.root();
    auto step = [&](std::string_view name) -> std::expected<void, std::string> {
        if (options.fail_after_step_for_tests) return options.fail_after_step_for_tests(name);
        return {};
    };
    if (auto failed = step("place"); !failed) return failed;
    if (auto trial = write_trial(root, StartTrial{.version = std::string(version), .fallback = std::string(running)});
        !trial) {
        return std::unexpected("the start trial cannot be written: " + trial.error());
    }
    if (auto failed = step("trial"); !failed) {
        remove_trial(root);
        return failed;
    }
    if (auto switched = install::switch_current(layout, version); !switched) {
        remove_trial(root);
        return switched;
    }
    placed.keep();
    times.done("switch");

    // The running version stays as the fall-back; the older ones go.
    if (const auto versions = install::installed_versions(layout)) {
        for (const std::string& other : *versions) {
            if (other != version && other != running) (void)install::remove_version(layout, other);
        }
    }
    times.done("old versions removed");
    // A launcher that an earlier install wrote where ~/.local/bin is a link dangles; the
    // restart that follows starts the new version through it.
    if (install::launcher_is_ours(layout)) {
        if (auto launcher = install::write_launcher(layout); !launcher) {
            std::cerr << "mirevo: the launcher was not refreshed: " << launcher.error() << std::endl;
        }
    }
    // The menu's entry, the metainfo's release and the icons follow the new version. The
    // update is good without them: a failure here is only said.
    if (auto desktop = install::install_desktop_files(layout.version_folder(version), layout, options.desktop);
        !desktop) {
        std::cerr << "mirevo: the desktop's copies of " << version << " were not refreshed: " << desktop.error()
                  << std::endl;
    }
    times.done("desktop files");
    std::cerr << "mirevo: " << version << " is installed (" << times.text() << ")" << std::endl;
    return {};
}

}  // namespace mirevo::updates
