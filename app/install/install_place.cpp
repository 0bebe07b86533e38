#include "app/install/install_place.hpp"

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
    return "build_tree";
}

ProgramInstall locate_install(const fs::path& program, const std::optional<platform::InstallMarker>& marker,
                              const std::optional<UserLayout>& layout) {
    ProgramInstall where;
    std::error_code error;
    where.program = fs::weakly_canonical(program, error);
    if (error) where.program = program;
    where.tree = platform::install_tree_of(where.program);
    where.launcher = where.program;
    if (!marker || !where.tree) return where;

    if (marker->kind == platform::InstalledAs::package) {
        where.place = InstallPlace::package;
        return where;
    }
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

std::expected<ProgramInstall, std::string> this_program_install() {
    const auto program = platform::program_path();
    if (!program) return std::unexpected(program.error());
    std::optional<platform::InstallMarker> marker;
    if (const auto tree = platform::install_tree_of(*program)) {
        if (auto read = platform::read_install_marker(*tree); read && *read) marker = std::move(**read);
    }
    std::optional<UserLayout> layout;
    if (auto found = default_user_layout()) layout = std::move(*found);
    return locate_install(*program, marker, layout);
}

}  // namespace mirevo::install
