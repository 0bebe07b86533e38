/*
 * Checks how the updater key and the package identity decide the install kind, release channel,
 * version and trust. Two tables ask the same functions about an InstallFacts value: the first
 * builds the package identity by hand, the second derives it from an install tree's marker. In
 * both, a packaged identity outweighs the key, which counts only for an unpackaged program. The
 * last test asks about the running test program itself, through the overloads that take no facts.
 */
#include "app/state/install_kind.hpp"

#include <gtest/gtest.h>

#include "tests/app/state/named_case.hpp"

namespace mirevo {
namespace {

using platform::CurrentPackage;
using platform::PackageIdentity;
using platform::PackageVersion;
using platform::SignatureKind;

// The identity carries the signature kind as a plain number, which lets a row also use one that
// the test takes as unknown, such as 77.
constexpr std::uint32_t kind_value(SignatureKind kind) { return static_cast<std::uint32_t>(kind); }

// Whatever is left out stays nullopt, as for a package that does not tell it. The current package
// is filled in here, so the "package_unobtainable" row builds its identity itself.
PackageIdentity packaged(std::optional<std::uint32_t> kind, std::optional<PackageVersion> version = std::nullopt,
                         std::optional<std::string> publisher = std::nullopt) {
    return PackageIdentity{.packaged = true,
                           .current = CurrentPackage{.signature_kind = kind,
                                                     .version = version,
                                                     .publisher_display_name = std::move(publisher)}};
}

// One set of facts and the four answers expected for it; kind and channel are compared as text, so
// their spelling is tested too.
struct InstallCase {
    const char* name;
    std::string_view key;
    PackageIdentity identity;
    std::string_view kind;
    std::string_view channel;
    std::string version;
    PackageTrust trust;
};
using test::PrintTo;

// The two markers further down take this value during static initialisation, so it must stay
// defined above them.
const std::string own = std::string(unpackaged_version());
// The rows need no more of it than that it is not blank: the short key in
// "key_with_surrounding_space" gets the same answers.
constexpr std::string_view key = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkK";

class InstallKindTable : public ::testing::TestWithParam<InstallCase> {};

TEST_P(InstallKindTable, AnswersKindChannelVersionAndTrust) {
    const InstallCase& c = GetParam();
    const InstallFacts facts{.updater_key = c.key, .identity = c.identity};
    const InstallKind kind = install_kind(facts);
    EXPECT_EQ(text(kind), c.kind);
    // The channel is worked out from the kind alone, so two installs of one kind cannot differ in
    // it.
    EXPECT_EQ(text(release_channel(kind)), c.channel);
    EXPECT_EQ(current_version(facts), c.version);
    EXPECT_EQ(package_trust(facts), c.trust);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallKindTable,
    ::testing::Values(
        InstallCase{"unpackaged_with_key", key, {}, "direct", "production", own, {std::nullopt, Trust::updater}},
        InstallCase{"key_with_surrounding_space", "\n  RWQkey \t", {}, "direct", "production", own,
                    {std::nullopt, Trust::updater}},
        InstallCase{"no_key", "", {}, "local", "test_lab", own, {std::nullopt, Trust::none}},
        InstallCase{"white_space_key", " \t\r\n", {}, "local", "test_lab", own, {std::nullopt, Trust::none}},
        InstallCase{"developer_package", key,
                    packaged(kind_value(SignatureKind::developer), PackageVersion{3, 1, 4, 1}, "Example Ltd"), "msix",
                    "test_lab", "3.1.4.1", {"Example Ltd", Trust::package}},
        InstallCase{"store_package", "", packaged(kind_value(SignatureKind::store), PackageVersion{1, 2, 3, 4}, "Maker"),
                    "store", "production", "1.2.3.4", {"Maker", Trust::store}},
        InstallCase{"zero_revision_keeps_four_parts", "",
                    packaged(kind_value(SignatureKind::enterprise), PackageVersion{2, 0, 5, 0}), "msix", "test_lab",
                    "2.0.5.0", {std::nullopt, Trust::package}},
        InstallCase{"system_package", "", packaged(kind_value(SignatureKind::system)), "msix", "test_lab", own,
                    {std::nullopt, Trust::package}},
        InstallCase{"unsigned_package_empty_publisher", "", packaged(kind_value(SignatureKind::none), std::nullopt, ""),
                    "msix", "test_lab", own, {std::nullopt, Trust::none}},
        InstallCase{"unknown_signature_kind", "", packaged(77, PackageVersion{65535, 0, 0, 1}, "X"), "msix", "test_lab",
                    "65535.0.0.1", {"X", Trust::none}},
        InstallCase{"signature_kind_unreadable", key, packaged(std::nullopt, PackageVersion{1, 0, 0, 0}, "X"), "msix",
                    "test_lab", "1.0.0.0", {"X", Trust::none}},
        InstallCase{"package_unobtainable", key, PackageIdentity{.packaged = true, .current = std::nullopt}, "msix",
                    "test_lab", own, {std::nullopt, Trust::none}}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the program runs from, as the build marks each install tree.
struct PlaceCase {
    const char* name;
    // Nullopt stands for a tree without a marker, which is how a build tree looks.
    std::optional<platform::InstallMarker> marker;
    std::string_view key;
    std::string_view kind;
    std::string_view channel;
    PackageTrust trust;
};

class InstallPlaceTable : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(InstallPlaceTable, KindFollowsTheInstallTreesMarker) {
    const PlaceCase& c = GetParam();
    // Goes through package_identity_of, so the step from marker to identity is tested along with
    // the answers drawn from it.
    const InstallFacts facts{.updater_key = c.key, .identity = platform::package_identity_of(c.marker)};
    const InstallKind kind = install_kind(facts);
    EXPECT_EQ(text(kind), c.kind);
    EXPECT_EQ(text(release_channel(kind)), c.channel);
    // The build's version in every case: the package's version is the build's.
    EXPECT_EQ(current_version(facts), own);
    EXPECT_EQ(package_trust(facts), c.trust);
}

// The publisher is expected back unchanged, as one piece of text.
const platform::InstallMarker package_marker{.kind = platform::InstalledAs::package,
                                             .version = own,
                                             .publisher = "Mirevo Packaging <packages@mirevo.example>"};
// A per-user install counts as unpackaged, so its rows expect the same answers as a build tree
// with or without a key.
const platform::InstallMarker per_user_marker{.kind = platform::InstalledAs::per_user, .version = own, .publisher = {}};

INSTANTIATE_TEST_SUITE_P(
    Places, InstallPlaceTable,
    ::testing::Values(
        // The package never updates itself, whatever key the build carries.
        PlaceCase{"package", package_marker, key, "msix", "test_lab",
                  {"Mirevo Packaging <packages@mirevo.example>", Trust::package}},
        PlaceCase{"package_without_key", package_marker, "", "msix", "test_lab",
                  {"Mirevo Packaging <packages@mirevo.example>", Trust::package}},
        PlaceCase{"package_without_maintainer",
                  platform::InstallMarker{.kind = platform::InstalledAs::package, .version = own, .publisher = {}}, key,
                  "msix", "test_lab", {std::nullopt, Trust::package}},
        PlaceCase{"per_user_with_key", per_user_marker, key, "direct", "production", {std::nullopt, Trust::updater}},
        PlaceCase{"per_user_without_key", per_user_marker, "", "local", "test_lab", {std::nullopt, Trust::none}},
        PlaceCase{"build_tree_with_key", std::nullopt, key, "direct", "production", {std::nullopt, Trust::updater}},
        PlaceCase{"build_tree_without_key", std::nullopt, " ", "local", "test_lab", {std::nullopt, Trust::none}}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether this build carries an updater key is not known here, so the kind is not fixed: the last
// check asks that "direct" and Trust::updater come together or not at all.
TEST(InstallKind, ATestProgramRunsFromABuildTree) {
    const InstallFacts facts = program_install_facts();
    EXPECT_FALSE(facts.identity.packaged);
    EXPECT_EQ(current_version(), unpackaged_version());
    EXPECT_EQ(package_trust().publisher, std::nullopt);
    EXPECT_EQ(install_kind() == InstallKind::direct, package_trust().trust == Trust::updater);
}

}  // namespace
}  // namespace mirevo
