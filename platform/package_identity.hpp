#pragma once
// Whether the program runs from an installed package, and what that package says of itself:
// how it was signed, its version and its publisher.
//
// Here the one package is the Debian package, which the build marks (platform/install_marker.hpp):
// it counts as a package signed by a developer, with its maintainer as the publisher. The
// records keep the numbers of the system the rules were made for, so that the rules above
// them read the same everywhere.
//
// Threads: reads process state only; any thread, concurrently.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/install_marker.hpp"

namespace mirevo::platform {

// The package's signature kind as the system numbers it.
enum class SignatureKind : std::uint32_t { none = 0, developer = 1, enterprise = 2, store = 3, system = 4 };

struct PackageVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t build = 0;
    std::uint16_t revision = 0;
    bool operator==(const PackageVersion&) const = default;
};

// The current package; each field is none when the system could not give it.
struct CurrentPackage {
    // The raw value: a number outside SignatureKind stays what it was.
    std::optional<std::uint32_t> signature_kind{};
    std::optional<PackageVersion> version{};
    std::optional<std::string> publisher_display_name{};
    bool operator==(const CurrentPackage&) const = default;
};

struct PackageIdentity {
    bool packaged = false;
    // Packaged only; none when the current package could not be obtained.
    std::optional<CurrentPackage> current{};
    bool operator==(const PackageIdentity&) const = default;
};

// The identity that an install tree's marker gives: packaged only for the package's marker.
[[nodiscard]] PackageIdentity package_identity_of(const std::optional<InstallMarker>& marker);

// This process's package identity, read afresh at every call from the marker of the tree that
// the running program lies in.
[[nodiscard]] PackageIdentity package_identity();

}  // namespace mirevo::platform
