/*
 * Checks three small string rules of the tray's glue: label text for a toolkit that reads
 * underscores as mnemonic marks, which place settings show the icon, and which command lines of a
 * second start bring up the main window.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/run_shell.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/tray_icon.hpp"

namespace mirevo {
namespace {

TEST(MnemonicLabel, UnderscoresShowAndAmpersandsAreSingle) {
    struct Case {
        const char* label;
        const char* mnemonic;
    };
    // Underscores double so that they show, while a doubled ampersand shrinks to one: "A_&&_B"
    // gives "A__&__B".
    const Case cases[] = {{"Quit", "Quit"},
                          {"my_phone", "my__phone"},
                          {"__init__", "____init____"},
                          {"Tom && Jerry", "Tom & Jerry"},
                          {"A_&&_B", "A__&__B"}};
    for (const Case& c : cases) EXPECT_EQ(mnemonic_label(c.label), c.mnemonic) << c.label;
}

TEST(IconPlace, OnlyTheTrayPlacesShowTheIcon) {
    for (const char* shown : {"tray", "both", "menubar"}) EXPECT_TRUE(place_shows_icon(shown)) << shown;
    // The match is exact, so a capital or a trailing blank hides the icon.
    for (const char* hidden : {"hidden", "dock", "", "Tray", "tray "}) EXPECT_FALSE(place_shows_icon(hidden)) << hidden;
}

TEST(SecondStart, ShowsTheMainWindowUnlessHidden) {
    EXPECT_TRUE(second_start_shows_main(std::vector<std::string>{"/usr/bin/mirevo-desktop"}));
    EXPECT_TRUE(second_start_shows_main(std::vector<std::string>{"/p", "--Hidden"}));
    EXPECT_FALSE(second_start_shows_main(std::vector<std::string>{"/p", "--hidden"}));
    // The flag counts in a later position too.
    EXPECT_FALSE(second_start_shows_main(std::vector<std::string>{"/p", "x", "--hidden"}));
}

}  // namespace
}  // namespace mirevo
