/*
 * Turns two facts, the updater key and the package identity, into the install kind, the version
 * and the publisher's trust. The overloads that take InstallFacts hold the rules; those without
 * arguments gather the facts and pass them on. Being packaged is tested first, and missing
 * identity details lead to a fallback value instead of an error.
 */
#include "app/state/install_kind.hpp"

namespace mirevo {
namespace {

using platform::SignatureKind;

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// None when the package could not be read or gives no signature kind. An empty optional compares
// unequal to every kind, so callers need no separate test.
std::optional<SignatureKind> signature_kind(const platform::PackageIdentity& identity) {
    if (!identity.current || !identity.current->signature_kind) return std::nullopt;
    return static_cast<SignatureKind>(*identity.current->signature_kind);
}

}  // namespace

std::string_view unpackaged_version() noexcept { return config::version(); }

std::string_view text(InstallKind kind) noexcept {
    switch (kind) {
        case InstallKind::direct: return "direct";
        case InstallKind::local: return "local";
        case InstallKind::store: return "store";
        case InstallKind::msix: return "msix";
    }
    // Reached only by a value outside the enumeration; without a default case, a compiler can warn
    // when a new kind is left out of the switch.
    return "local";
}

std::string_view text(ReleaseChannel channel) noexcept {
    return channel == ReleaseChannel::production ? "production" : "test_lab";
}

std::string_view text(Trust trust) noexcept {
    switch (trust) {
        case Trust::updater: return "updater";
        case Trust::store: return "store";
        case Trust::package: return "package";
        case Trust::none: return "none";
    }
    return "none";
}

ReleaseChannel release_channel(InstallKind kind) noexcept {
    return kind == InstallKind::direct || kind == InstallKind::store ? ReleaseChannel::production
                                                                     : ReleaseChannel::test_lab;
}

InstallKind install_kind(const InstallFacts& facts) {
    // The key counts only outside a package: a packaged copy that has a key is still store or
    // msix.
    if (!facts.identity.packaged) return blank(facts.updater_key) ? InstallKind::local : InstallKind::direct;
    // A package that cannot be read, or whose signature kind cannot, is any other package.
    return signature_kind(facts.identity) == SignatureKind::store ? InstallKind::store : InstallKind::msix;
}

std::string current_version(const InstallFacts& facts) {
    if (!facts.identity.packaged || !facts.identity.current || !facts.identity.current->version) {
        return std::string(unpackaged_version());
    }
    const platform::PackageVersion& v = *facts.identity.current->version;
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) + "." +
           std::to_string(v.revision);
}

PackageTrust package_trust(const InstallFacts& facts) {
    if (!facts.identity.packaged) {
        return PackageTrust{.publisher = std::nullopt,
                            .trust = install_kind(facts) == InstallKind::direct ? Trust::updater : Trust::none};
    }
    // An unreadable package has no publisher and trust none, although install_kind calls it msix.
    if (!facts.identity.current) return PackageTrust{};
    PackageTrust answer;
    // An empty display name becomes no publisher, so callers meet only one form of absence.
    if (const auto& name = facts.identity.current->publisher_display_name; name && !name->empty()) {
        answer.publisher = *name;
    }
    const auto kind = signature_kind(facts.identity);
    if (kind == SignatureKind::store) {
        answer.trust = Trust::store;
    } else if (kind == SignatureKind::developer || kind == SignatureKind::enterprise || kind == SignatureKind::system) {
        answer.trust = Trust::package;
    }
    // Any other signature kind, or none, keeps the default Trust::none, even when a publisher was
    // found.
    return answer;
}

InstallFacts program_install_facts() {
    return InstallFacts{.updater_key = config::endpoints().updater_public_key, .identity = platform::package_identity()};
}

// Each of these three queries the identity again; to get answers about one and the same state,
// call program_install_facts() once and pass the result to the overloads.
InstallKind install_kind() { return install_kind(program_install_facts()); }
std::string current_version() { return current_version(program_install_facts()); }
PackageTrust package_trust() { return package_trust(program_install_facts()); }

}  // namespace mirevo
