// Keyboard layouts: the locale tables, the XKB symbols reader, the stand-in and the chooser.
#include <algorithm>
#include <iterator>
#include <cctype>
#include <ostream>
#include <utility>

#include "platform/linux/xkb_layouts.hpp"

namespace mirevo::platform {
namespace {

// Locale names and their language ids (the system the program was made for numbers its
// locales so; only equal ids match).
constexpr std::pair<std::string_view, std::uint16_t> kLanguageIds[] = {
    {"ar-SA", 0x0401},      {"bg-BG", 0x0402}, {"ca-ES", 0x0403}, {"zh-TW", 0x0404},      {"cs-CZ", 0x0405},
    {"da-DK", 0x0406},      {"de-DE", 0x0407}, {"el-GR", 0x0408}, {"en-US", 0x0409},      {"fi-FI", 0x040B},
    {"fr-FR", 0x040C},      {"he-IL", 0x040D}, {"hu-HU", 0x040E}, {"is-IS", 0x040F},      {"it-IT", 0x0410},
    {"ja-JP", 0x0411},      {"ko-KR", 0x0412}, {"nl-NL", 0x0413}, {"nb-NO", 0x0414},      {"pl-PL", 0x0415},
    {"pt-BR", 0x0416},      {"ro-RO", 0x0418}, {"ru-RU", 0x0419}, {"hr-HR", 0x041A},      {"sk-SK", 0x041B},
    {"sq-AL", 0x041C},      {"sv-SE", 0x041D}, {"th-TH", 0x041E}, {"tr-TR", 0x041F},      {"uk-UA", 0x0422},
    {"be-BY", 0x0423},      {"sl-SI", 0x0424}, {"et-EE", 0x0425}, {"lv-LV", 0x0426},      {"lt-LT", 0x0427},
    {"fa-IR", 0x0429},      {"vi-VN", 0x042A}, {"hy-AM", 0x042B}, {"az-Latn-AZ", 0x042C}, {"mk-MK", 0x042F},
    {"ka-GE", 0x0437},      {"hi-IN", 0x0439}, {"kk-KZ", 0x043F}, {"zh-CN", 0x0804},      {"de-CH", 0x0807},
    {"en-GB", 0x0809},      {"es-MX", 0x080A}, {"fr-BE", 0x080C}, {"nl-BE", 0x0813},      {"pt-PT", 0x0816},
    {"de-AT", 0x0C07},      {"en-AU", 0x0C09}, {"es-ES", 0x0C0A}, {"fr-CA", 0x0C0C},      {"en-CA", 0x1009},
    {"fr-CH", 0x100C},      {"en-IE", 0x1809}, {"sr-Latn-RS", 0x241A}, {"sr-Cyrl-RS", 0x281A}, {"es-419", 0x580A},
    {"en-IN", 0x4009},      {"en-NZ", 0x1409},
};

// XKB layouts and the locale each stands for.
constexpr std::pair<std::string_view, std::string_view> kXkbLocales[] = {
    {"us", "en-US"},  {"gb", "en-GB"},    {"de", "de-DE"}, {"fr", "fr-FR"}, {"es", "es-ES"}, {"it", "it-IT"},
    {"pt", "pt-PT"},  {"br", "pt-BR"},    {"ru", "ru-RU"}, {"tr", "tr-TR"}, {"jp", "ja-JP"}, {"kr", "ko-KR"},
    {"ara", "ar-SA"}, {"at", "de-AT"},    {"ch", "de-CH"}, {"be", "fr-BE"}, {"ca", "fr-CA"}, {"latam", "es-MX"},
    {"nl", "nl-NL"},  {"se", "sv-SE"},    {"no", "nb-NO"}, {"dk", "da-DK"}, {"fi", "fi-FI"}, {"is", "is-IS"},
    {"pl", "pl-PL"},  {"cz", "cs-CZ"},    {"sk", "sk-SK"}, {"hu", "hu-HU"}, {"ro", "ro-RO"}, {"hr", "hr-HR"},
    {"si", "sl-SI"},  {"rs", "sr-Cyrl-RS"}, {"bg", "bg-BG"}, {"mk", "mk-MK"}, {"al", "sq-AL"}, {"gr", "el-GR"},
    {"il", "he-IL"},  {"ua", "uk-UA"},    {"by", "be-BY"}, {"ee", "et-EE"}, {"lv", "lv-LV"}, {"lt", "lt-LT"},
    {"ge", "ka-GE"},  {"am", "hy-AM"},    {"az", "az-Latn-AZ"}, {"kz", "kk-KZ"}, {"ir", "fa-IR"}, {"in", "hi-IN"},
    {"th", "th-TH"},  {"vn", "vi-VN"},    {"cn", "zh-CN"}, {"tw", "zh-TW"}, {"ie", "en-IE"}, {"au", "en-AU"},
    {"nz", "en-NZ"},
};

// Variants that change the language of their layout.
struct VariantLocale {
    // The prefix is compared with the start of the variant, so one row covers a whole family: "fr"
    // matches both "fr" and "fr_nodeadkeys".
    std::string_view layout, variant_prefix, locale;
};
constexpr VariantLocale kVariantLocales[] = {
    {"ch", "fr", "fr-CH"},
    {"ca", "eng", "en-CA"},
    {"rs", "latin", "sr-Latn-RS"},
};

// Parts of a symbols name that are options, not layouts.
constexpr std::string_view kOptionParts[] = {
    "pc",     "inet",     "group",   "ctrl",  "compose", "level3",   "level5",  "lv3",      "lv5",    "terminate",
    "keypad", "kpdl",     "altwin",  "caps",  "capslock", "shift",   "eurosign", "rupeesign", "nbsp", "japan",
    "korean", "srvr_ctrl", "mod_led", "numpad", "apple",  "parens",   "typo",    "lv2",      "grab"};

// The size test comes first because std::equal reads as many characters from `b` as `a` has. The
// casts are needed since std::tolower is undefined for negative char values.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Answers as a system with no layouts: none is current, the list is empty and each switch is
// refused. Callers can thus hold a KeyboardLayouts without testing for null.
class NoKeyboardLayouts final : public KeyboardLayouts {
public:
    std::optional<std::string> current_keyboard_layout() const override { return std::nullopt; }
    std::vector<std::string> list_keyboard_layouts() const override { return {}; }
    bool switch_keyboard_layout(const std::string&) override { return false; }
};

}  // namespace

// Compares whole names without regard to case: "DE-de" gives 0x0407, but "de" alone gives 0. No
// row has the id 0, so 0 can stand for an unknown locale.
std::uint16_t locale_language_id(std::string_view locale) {
    for (const auto& [name, id] : kLanguageIds)
        if (equal_ignoring_case(name, locale)) return id;
    return 0;
}

// Drops only repeats that stand side by side: {a, a, b, a} becomes {a, b, a}. std::unique moves
// the kept names forward and erase cuts off the leftover tail.
std::vector<std::string> without_repeated_neighbours(std::vector<std::string> names) {
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Takes the layouts out of an XKB symbols name, indexed by group. "pc+us+de:2+inet(evdev)" gives
// {"us", "de"}: "pc" and "inet" are options, "us" has no number and takes group 1, and "de" asks
// for group 2.
std::vector<std::string> xkb_group_layouts(std::string_view symbols) {
    std::vector<std::string> groups;
    bool first_seen = false;
    std::size_t position = 0;
    // After the last part the position becomes size + 1, which ends the loop. An empty string or a
    // trailing '+' gives one empty part, which is skipped.
    while (position <= symbols.size()) {
        const auto end = std::min(symbols.find('+', position), symbols.size());
        std::string_view part = symbols.substr(position, end - position);
        // Moved on before any `continue` below; otherwise a skipped part would be read again
        // forever.
        position = end + 1;
        if (part.empty()) continue;

        std::size_t group = 0;  // 1-based; 0 when the part gives none
        if (const auto colon = part.rfind(':'); colon != std::string_view::npos) {
            const auto digits = part.substr(colon + 1);
            part = part.substr(0, colon);
            // XKB has at most four groups, so only a single digit from 1 to 4 is taken. A part
            // with any other suffix is dropped whole, not treated as unnumbered.
            if (digits.size() != 1 || digits[0] < '1' || digits[0] > '4') continue;  // ":all" and the like
            group = static_cast<std::size_t>(digits[0] - '0');
        }
        // The variant is cut off only for the option test, so "inet(evdev)" is recognised as
        // "inet"; the stored name keeps its variant.
        const auto name = part.substr(0, part.find('('));
        if (std::find(std::begin(kOptionParts), std::end(kOptionParts), name) != std::end(kOptionParts)) continue;
        if (group == 0) {
            // An unnumbered part can only claim group 1, and only while no earlier part has taken
            // it. This keeps unlisted options that follow the layout from being read as layouts.
            if (first_seen) continue;
            group = 1;
        }
        if (group == 1) first_seen = true;
        // Skipped groups stay as empty strings so that an index still matches its group: "us+de:3"
        // gives {"us", "", "de"}. Callers must expect such gaps.
        if (groups.size() < group) groups.resize(group);
        // The first part for a group wins: in "us+de:2+fr:2" the second group stays "de".
        if (groups[group - 1].empty()) groups[group - 1] = std::string(part);
    }
    return groups;
}

// Expects one layout as xkb_group_layouts returns it, with an optional variant but no ":2" suffix.
// "ch(fr_nodeadkeys)" gives fr-CH, "ch(de)" and plain "ch" give de-CH, and a layout in neither
// table gives nothing.
std::optional<std::string> locale_for_xkb_layout(std::string_view layout) {
    const auto open = layout.find('(');
    const auto name = layout.substr(0, open);
    std::string_view variant;
    if (open != std::string_view::npos) {
        variant = layout.substr(open + 1);
        if (!variant.empty() && variant.back() == ')') variant.remove_suffix(1);
    }
    // Variants go first, because the base table would already answer "ch" and hide fr-CH. A
    // variant without a row here falls through to its base layout.
    for (const auto& [base, prefix, locale] : kVariantLocales)
        if (name == base && variant.starts_with(prefix)) return std::string(locale);
    for (const auto& [base, locale] : kXkbLocales)
        if (name == base) return std::string(locale);
    return std::nullopt;
}

std::shared_ptr<KeyboardLayouts> create_no_keyboard_layouts() { return std::make_shared<NoKeyboardLayouts>(); }

std::shared_ptr<KeyboardLayouts> create_keyboard_layouts(std::ostream& diagnostics) {
#if defined(MIREVO_HAVE_XTEST)
    auto layouts = create_xkb_keyboard_layouts("");
    if (layouts) return std::move(*layouts);
    diagnostics << "mirevo: keyboard layouts: " << layouts.error() << "; phones see no layouts\n";
#else
    diagnostics << "mirevo: keyboard layouts: this build has no X11 support; phones see no layouts\n";
#endif
    // With X11 support this is reached only after a failed open; without it, on each call.
    return create_no_keyboard_layouts();
}

}  // namespace mirevo::platform
