// The Debian package is the one packaged install here. The build tells: the package's install
// tree carries a marker that says so, with the package's maintainer; nothing is guessed from
// where the program lies.
#include "platform/package_identity.hpp"

#include "platform/install_marker.hpp"
#include "platform/program_path.hpp"

namespace mirevo::platform {

PackageIdentity package_identity_of(const std::optional<InstallMarker>& marker) {
    if (!marker || marker->kind != InstalledAs::package) return PackageIdentity{.packaged = false, .current = std::nullopt};
    // A Debian package is signed, if at all, by its archive, not by a developer's key that the
    // program could read; its maintainer stands for the publisher, as "package" trust does.
    // Its version is the build's own, so none is given here and the build's is used.
    return PackageIdentity{.packaged = true,
                           .current = CurrentPackage{.signature_kind = static_cast<std::uint32_t>(SignatureKind::developer),
                                                     .version = std::nullopt,
                                                     .publisher_display_name = marker->publisher}};
}

PackageIdentity package_identity() {
    const auto program = program_path();
    if (!program) return package_identity_of(std::nullopt);
    const auto tree = install_tree_of(*program);
    if (!tree) return package_identity_of(std::nullopt);
    const auto marker = read_install_marker(*tree);
    // A marker that cannot be read says nothing: not packaged, as a build tree.
    return package_identity_of(marker ? *marker : std::nullopt);
}

}  // namespace mirevo::platform
