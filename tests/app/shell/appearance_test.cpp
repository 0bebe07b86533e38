// The desktop appearance rules: the two accent shades made from the portal's one colour by a
// fixed lightness step, and which settings mean dark.
#include "app/shell/appearance.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirevo {
namespace {

TEST(AccentShades, OneStepDarkerForLightModeAndOneLighterForDarkMode) {
    const struct {
        platform::Rgb colour;
        const char* light;
        const char* dark;
    } cases[] = {
        {{0x35 / 255.0, 0x84 / 255.0, 0xe4 / 255.0}, "#0d65c2", "#55a4ff"},  // a desktop blue
        {{0.0, 0.0, 0.0}, "#000000", "#030303"},                             // black: no darker shade
        {{1.0, 1.0, 1.0}, "#dedede", "#ffffff"},                             // white: no lighter one
        {{0.5, 0.5, 0.5}, "#636363", "#9e9e9e"},                             // grey stays grey
        {{1.0, 0.0, 0.0}, "#d90000", "#ff4636"},                             // red, clipped to sRGB
    };
    for (const auto& c : cases) {
        const Accent shades = accent_shades(c.colour);
        EXPECT_EQ(shades.light, c.light) << c.light;
        EXPECT_EQ(shades.dark, c.dark) << c.dark;
    }
}

TEST(PrefersDark, PortalFirstThenTheThemeName) {
    const struct {
        std::optional<std::uint32_t> scheme;
        const char* theme;
        bool dark;
    } cases[] = {
        {1U, "Adwaita", true},       {2U, "Adwaita-dark", false}, {0U, "Adwaita-dark", true},
        {std::nullopt, "Adwaita", false}, {std::nullopt, "Yaru:dark", true}, {std::nullopt, "HighContrast", false},
        {0U, "Arc-Dark", true},      {7U, "", false},             {std::nullopt, "darkness", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prefers_dark(platform::SystemAppearance{c.scheme, std::nullopt}, c.theme), c.dark)
            << (c.scheme ? std::to_string(*c.scheme) : "none") << " " << c.theme;
    }
}

}  // namespace
}  // namespace mirevo
