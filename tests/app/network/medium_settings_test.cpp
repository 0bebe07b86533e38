/*
 * Opens the settings page for a medium through a fake launcher and checks which address is
 * launched, and which error comes back when the launcher refuses.
 */
#include "app/network/medium_settings.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_uri_launcher.hpp"

namespace mirevo {
namespace {

struct PageCase {
    std::string medium;
    std::string uri;
};

class MediumSettings : public ::testing::TestWithParam<PageCase> {};

TEST_P(MediumSettings, OpensThePageOfTheMedium) {
    platform::FakeUriLauncher launcher;
    EXPECT_TRUE(open_medium_settings(launcher, GetParam().medium).has_value());
    // The whole list is compared, so a second launch would fail the test as surely as a wrong
    // address.
    EXPECT_EQ(launcher.opened(), std::vector<std::string>{GetParam().uri});
}

// Only the exact lowercase names "ethernet" and "wifi" lead to a page of their own. "Wifi", the
// empty string and the rest fall back to the status page.
INSTANTIATE_TEST_SUITE_P(Media, MediumSettings,
                         ::testing::Values(PageCase{"ethernet", "ms-settings:network-ethernet"},
                                           PageCase{"wifi", "ms-settings:network-wifi"},
                                           PageCase{"firewall", "ms-settings:network-status"},
                                           PageCase{"bluetooth", "ms-settings:network-status"},
                                           PageCase{"other", "ms-settings:network-status"},
                                           PageCase{"Wifi", "ms-settings:network-status"},
                                           PageCase{"", "ms-settings:network-status"}));

TEST(MediumSettings, RefusalGivesTheFixedSentence) {
    platform::FakeUriLauncher launcher;
    // The launcher's own error text must not come through: the caller gets the fixed sentence
    // instead.
    launcher.refuse_with("No such file or directory (os error 2)");
    const auto opened = open_medium_settings(launcher, "wifi");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "Open your desktop's network settings.");
}

}  // namespace
}  // namespace mirevo
