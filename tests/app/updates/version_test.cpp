/*
 * Checks the version parser and the comparison that tells whether one version is newer than
 * another. The parser gets malformed and well-formed text; the comparison runs over neighbours of
 * an ascending list, in both directions.
 */
#include "app/updates/version.hpp"

#include <gtest/gtest.h>

namespace mirevo::updates {
namespace {

TEST(Version, RefusesWhatIsNotASemanticVersion) {
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.0", "01.2.0", "1.02.0", "1.2.00", "1.2.0-", "1.2.0+",
                             "1.2.0-a..b", "1.2.0-01", "1.2.0-a_b", " 1.2.0", "1.2.0 ", "1.-2.0", "1.2.x",
                             "99999999999999999999.0.0"}) {
        EXPECT_FALSE(parse_version(text)) << text;
    }
    for (const char* text : {"0.0.0", "1.2.3", "1.2.3-alpha.1", "1.2.3-0a", "1.2.3+build.7", "1.2.3-rc.1+b",
                             "10.20.30-x-y-z"}) {
        EXPECT_TRUE(parse_version(text)) << text;
    }
}

// Each row is newer than the row before it.
TEST(Version, OrdersByPrecedence) {
    // Numeric parts compare as numbers, so beta.11 comes after beta.2 and 10.0.0 after 2.0.0.
    const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                               "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "1.1.10", "1.2.0", "2.0.0",
                               "10.0.0"};
    for (std::size_t i = 1; i < std::size(ascending); ++i) {
        EXPECT_TRUE(is_newer(ascending[i], ascending[i - 1])) << ascending[i] << " > " << ascending[i - 1];
        EXPECT_FALSE(is_newer(ascending[i - 1], ascending[i])) << ascending[i - 1] << " < " << ascending[i];
    }
}

// Text that does not parse, on either side, gives false: 1.2 lacks its third part and bad is no
// version.
TEST(Version, EqualAndBuildOnlyDifferencesAreNotNewer) {
    EXPECT_FALSE(is_newer("1.1.0", "1.1.0"));
    EXPECT_FALSE(is_newer("1.1.0+2", "1.1.0+1"));
    EXPECT_FALSE(is_newer("1.2", "1.1.0"));
    EXPECT_FALSE(is_newer("1.2.0", "bad"));
}

}  // namespace
}  // namespace mirevo::updates
