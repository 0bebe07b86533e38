// The keyboard-layout tables: XKB symbols to groups, layouts to locale names, language ids,
// merged neighbours, and the stand-in.
#include "platform/keyboard_layouts.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/linux/xkb_layouts.hpp"

namespace mirevo::platform {
namespace {

TEST(XkbGroupLayouts, NamesEachGroupFromTheSymbolsAndSkipsOptions) {
    // The position in the result is the group number less one. A layout without ":n" is group 1,
    // and a skipped group is kept as an empty name: "pc+us+ru:3" gives "us", "" and "ru". When two
    // layouts claim one group the first stays, so "us+de:2+us:2" gives "us" and "de".
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"pc+us+inet(evdev)", {"us"}},
        {"pc+us+de:2+inet(evdev)+group(alt_shift_toggle)", {"us", "de"}},
        {"pc+de(nodeadkeys)+us:2+ru:3+inet(evdev)+ctrl(nocaps)", {"de(nodeadkeys)", "us", "ru"}},
        {"pc+gb+inet(evdev)+compose(ralt)+level3(ralt_switch)", {"gb"}},
        {"pc+us+ru:3", {"us", "", "ru"}},
        {"pc+us+inet(evdev)+terminate(ctrl_alt_bksp):all", {"us"}},
        {"pc+fr+fr:2", {"fr", "fr"}},
        {"pc+us+de:2+us:2", {"us", "de"}},
        {"", {}},
        {"pc+inet(evdev)", {}},
    };
    for (const auto& [symbols, groups] : cases) EXPECT_EQ(xkb_group_layouts(symbols), groups) << symbols;
}

TEST(LocaleForXkbLayout, MapsLayoutsAndTheVariantsThatChangeTheLanguage) {
    // A variant counts where it changes the language, as "ch(fr)" does; otherwise the layout's own
    // locale is used, as for "de(nodeadkeys)". Names are matched whole, so "usa" is not taken for
    // "us".
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"us", "en-US"},         {"us(intl)", "en-US"}, {"gb", "en-GB"},          {"de", "de-DE"},
        {"de(nodeadkeys)", "de-DE"}, {"fr", "fr-FR"},   {"es", "es-ES"},          {"it", "it-IT"},
        {"pt", "pt-PT"},         {"br", "pt-BR"},       {"ru", "ru-RU"},          {"tr", "tr-TR"},
        {"jp", "ja-JP"},         {"kr", "ko-KR"},       {"ara", "ar-SA"},         {"ch", "de-CH"},
        {"ch(fr)", "fr-CH"},     {"ca", "fr-CA"},       {"ca(eng)", "en-CA"},     {"rs", "sr-Cyrl-RS"},
        {"rs(latin)", "sr-Latn-RS"}, {"xx", std::nullopt}, {"", std::nullopt},     {"usa", std::nullopt},
    };
    for (const auto& [layout, locale] : cases) EXPECT_EQ(locale_for_xkb_layout(layout), locale) << layout;
}

TEST(LocaleLanguageId, IsTheLanguageIdOfFullNamesAnyCaseAndZeroOtherwise) {
    // Case is ignored but the name must match in full: "en" without a region and "en-US " with a
    // trailing space both give 0, the value for an unknown name.
    const std::pair<const char*, std::uint16_t> cases[] = {
        {"en-US", 0x0409}, {"EN-us", 0x0409}, {"en-GB", 0x0809}, {"de-DE", 0x0407}, {"pt-BR", 0x0416},
        {"ar-SA", 0x0401}, {"en", 0},         {"", 0},           {"xx-YY", 0},      {"en-US ", 0},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(locale_language_id(name), id) << name;
}

TEST(LocaleLanguageId, EveryLayoutLocaleHasOne) {
    // Ties the two tables together: a layout that maps to a locale without a language id fails
    // here. The list is written by hand, so a newly mapped layout needs adding to it.
    for (const char* layout : {"us", "gb", "de", "fr", "es", "it", "pt", "br", "ru", "tr", "jp", "kr", "ara", "ch(fr)",
                               "ca(eng)", "rs(latin)", "nl", "se", "pl", "cz", "ua", "gr", "il", "cn", "tw"}) {
        const auto locale = locale_for_xkb_layout(layout);
        ASSERT_TRUE(locale) << layout;
        EXPECT_NE(locale_language_id(*locale), 0) << *locale;
    }
}

TEST(WithoutRepeatedNeighbours, MergesOnlyNeighbours) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(without_repeated_neighbours({"en-US", "en-US", "de-DE"}), (Names{"en-US", "de-DE"}));
    // The second "en-US" stays because "de-DE" stands between the two; the function compares
    // neighbours and does not remove duplicates across the list.
    EXPECT_EQ(without_repeated_neighbours({"en-US", "de-DE", "en-US"}), (Names{"en-US", "de-DE", "en-US"}));
    EXPECT_EQ(without_repeated_neighbours({}), Names{});
}

TEST(NoKeyboardLayouts, HasNothingToShowOrSwitchTo) {
    const auto layouts = create_no_keyboard_layouts();
    EXPECT_EQ(layouts->current_keyboard_layout(), std::nullopt);
    EXPECT_TRUE(layouts->list_keyboard_layouts().empty());
    // Switching reports failure instead of pretending to work, even for a common locale name.
    EXPECT_FALSE(layouts->switch_keyboard_layout("en-US"));
}

}  // namespace
}  // namespace mirevo::platform
