/*
 * Classifies a program file by two facts, the marker in its install tree and the user's layout,
 * and derives from them the path that starts it from outside. locate_install applies the rule to
 * facts it is handed; install_of reads the marker for a path and passes it on;
 * this_program_install supplies this process's own path and layout. may_take_over_autostart puts
 * another program's path through the same classification and compares the two places.
 */
#include "app/install/install_place.hpp"

#include <unistd.h>

#include <system_error>

#include "platform/program_path.hpp"

namespace mirevo::install {
namespace fs = std::filesystem;

std::string_view text(InstallPlace place) noexcept {
    switch (place) {
        case InstallPlace::build_tree: return "build_tree";
        case InstallPlace::package: return "package";
        case InstallPlace::per_user: return "per_user";
        case InstallPlace::unpacked_archive: return "unpacked_archive";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new place lacks its case.
    return "build_tree";
}

ProgramInstall locate_install(const fs::path& program, const std::optional<platform::InstallMarker>& marker,
                              const std::optional<UserLayout>& layout) {
    ProgramInstall where;
    std::error_code error;
    where.program = fs::weakly_canonical(program, error);
    // On an error weakly_canonical yields an empty path, so the path as given is put back before
    // tree and launcher are derived from it.
    if (error) where.program = program;
    where.tree = platform::install_tree_of(where.program);
    where.launcher = where.program;
    // Here the place keeps its default, build_tree, and the launcher stays the program itself.
    if (!marker || !where.tree) return where;

    if (marker->kind == platform::InstalledAs::package) {
        where.place = InstallPlace::package;
        return where;
    }
    // Any other marker kind fits both an installed copy and an unpacked one; what tells them apart
    // is whether the program lies in a version folder of the layout.
    if (layout) {
        if (auto version = installed_version_of(*layout, where.program)) {
            where.place = InstallPlace::per_user;
            where.launcher = layout->launcher();
            where.version = std::move(version);
            return where;
        }
    }
    where.place = InstallPlace::unpacked_archive;
    return where;
}

ProgramInstall install_of(const fs::path& program, const std::optional<UserLayout>& layout) {
    std::optional<platform::InstallMarker> marker;
    if (const auto tree = platform::install_tree_of(program)) {
        // Two layers: the read can fail, or succeed and find no marker. Both leave `marker` empty.
        if (auto read = platform::read_install_marker(*tree); read && *read) marker = std::move(**read);
    }
    return locate_install(program, marker, layout);
}

std::expected<ProgramInstall, std::string> this_program_install() {
    const auto program = platform::program_path();
    if (!program) return std::unexpected(program.error());
    std::optional<UserLayout> layout;
    // No layout is not an error here: the program is still classified, but cannot come out as
    // per_user.
    if (auto found = default_user_layout()) layout = std::move(*found);
    return install_of(*program, layout);
}

bool may_take_over_autostart(const ProgramInstall& ours, const fs::path& named,
                             const std::optional<UserLayout>& layout) {
    // A bare name is found on PATH, which may be another install's: not this one's to judge.
    if (!named.is_absolute()) return false;
    // access follows links, so a link whose target is gone counts as gone, and so does a file this
    // user may not execute.
    if (::access(named.c_str(), X_OK) != 0) return true;
    const ProgramInstall theirs = install_of(named, layout);
    if (theirs.place == InstallPlace::build_tree) return true;
    // A per-user version, or the launcher through `current`, of the install that runs.
    return ours.place == InstallPlace::per_user && theirs.place == InstallPlace::per_user;
}

}  // namespace mirevo::install
