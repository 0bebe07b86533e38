#pragma once
// The language catalogue: the eight text tables parsed once into maps, and the lookup
// with its fallbacks (the language's table, then English, then the key itself).
//
// Any thread may call these. The first call builds the catalogue; concurrent first
// callers wait for that one build, and afterwards it is read without locking.
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace mirevo {

// One row of the language table: the code and the language's own name for itself.
struct LanguageRow {
    std::string_view code;
    std::string_view native_name;
};

// Message key → text. std::less<> lets lookups take a string_view without a copy.
using TextTable = std::map<std::string, std::string, std::less<>>;
// Language code → that language's table. Built once, never changed afterwards.
using LanguageCatalogue = std::map<std::string, TextTable, std::less<>>;

// The raw text of one table, as the catalogue is built from it.
struct TableSource {
    std::string_view code;
    std::string_view text;
};

// The eight supported languages in their fixed order: en, es, pt, tr, ru, ar, ja, ko.
[[nodiscard]] std::span<const LanguageRow> language_table() noexcept;

// True when `text` is exactly one of the eight codes (lower case only: "EN" is not).
[[nodiscard]] bool is_supported_language(std::string_view text) noexcept;

// One JSON object whose values are all strings, optionally followed by white space.
// Anything else (other value types, trailing bytes, invalid UTF-8, a byte order mark)
// gives an empty table: that language then shows English texts.
[[nodiscard]] TextTable parse_text_table(std::string_view text);

// The catalogue of the given rows, in order; a code that occurs twice keeps the later
// table. Exposed so that tests can build one from their own texts.
[[nodiscard]] LanguageCatalogue build_catalogue(std::span<const TableSource> rows);

// The program's catalogue, built on first use from the compiled-in tables.
[[nodiscard]] const LanguageCatalogue& load_catalogue();

// A copy of the whole table of `code`; empty for a code the catalogue does not have.
[[nodiscard]] TextTable language_strings(std::string_view code);

// The key's text in the table of `code`, else in the English table, else the key
// itself. Keys are compared whole: a ".mac" twin is never consulted for another key.
[[nodiscard]] std::string lookup_text(const LanguageCatalogue& catalogue, std::string_view code,
                                      std::string_view key);
[[nodiscard]] std::string lookup_text(std::string_view code, std::string_view key);

// What a key followed by this names: the wording of the same text for this system, where
// the key's own text speaks of another system's facilities ("error.bt.open_settings.linux").
inline constexpr std::string_view system_twin_suffix = ".linux";

// As lookup_text, with this system's twin first: the language's twin, the language's key,
// then English's twin, English's key, then the key itself.
[[nodiscard]] std::string lookup_system_text(const LanguageCatalogue& catalogue, std::string_view code,
                                             std::string_view key);

}  // namespace mirevo
