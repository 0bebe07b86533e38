#pragma once
// How this copy of the program was installed, which version it is and who vouches for it.
// Several decisions hang on it: whether the program looks for updates, which update card
// and about texts the windows show, whether the gamepad driver may be installed, and the
// release channel of telemetry and reports.
//
// Every answer is worked out afresh at each call from the build's updater key and the
// system's package identity; no call fails (a system error falls back as each rule says).
// Threads: any, concurrently.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/config.hpp"
#include "platform/package_identity.hpp"

namespace mirevo {

// Written as its text everywhere (telemetry "install_channel", the report tag
// "install_channel", the update status "channel").
enum class InstallKind : std::uint8_t {
    direct,  // not packaged, with an updater key: updates through the program's own updater
    local,   // not packaged, without an updater key: no updates
    store,   // packaged and signed by the store
    msix,    // any other package
};

enum class ReleaseChannel : std::uint8_t { production, test_lab };

// The trust level shown with the publisher.
enum class Trust : std::uint8_t {
    updater,  // the program's own updater verifies updates
    store,
    package,  // a package signed by a developer, an enterprise or the system
    none,
};

struct PackageTrust {
    std::optional<std::string> publisher;
    Trust trust = Trust::none;
    bool operator==(const PackageTrust&) const = default;
};

// "direct", "local", "store", "msix".
[[nodiscard]] std::string_view text(InstallKind kind) noexcept;
// "production", "test_lab".
[[nodiscard]] std::string_view text(ReleaseChannel channel) noexcept;
// "updater", "store", "package", "none".
[[nodiscard]] std::string_view text(Trust trust) noexcept;

// "production" for "direct" and "store", "test_lab" for "local" and "msix".
[[nodiscard]] ReleaseChannel release_channel(InstallKind kind) noexcept;

// The version of an install that is not packaged, or whose package version cannot be read:
// the build's own (config::version()).
[[nodiscard]] std::string_view unpackaged_version() noexcept;

// What the three answers are made from.
struct InstallFacts {
    // The updater's public key as the build gives it; only white space counts as none.
    std::string_view updater_key;
    platform::PackageIdentity identity;
};

// The rules over given facts.
[[nodiscard]] InstallKind install_kind(const InstallFacts& facts);
// A package's version as its four parts in decimal joined by "." (2.0.5.0).
[[nodiscard]] std::string current_version(const InstallFacts& facts);
[[nodiscard]] PackageTrust package_trust(const InstallFacts& facts);

// This program's: the build's updater key and this process's package identity.
[[nodiscard]] InstallFacts program_install_facts();
[[nodiscard]] InstallKind install_kind();
[[nodiscard]] std::string current_version();
[[nodiscard]] PackageTrust package_trust();

}  // namespace mirevo
