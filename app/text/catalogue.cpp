#include "app/text/catalogue.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/text/text_tables.hpp"

namespace mirevo {
namespace {

constexpr std::array<LanguageRow, 8> languages{{
    {"en", "English"},
    {"es", "Español"},
    {"pt", "Português"},
    {"tr", "Türkçe"},
    {"ru", "Русский"},
    {"ar", "العربية"},
    {"ja", "日本語"},
    {"ko", "한국어"},
}};

LanguageCatalogue build_embedded_catalogue() {
    std::vector<TableSource> rows;
    rows.reserve(languages.size());
    for (const LanguageRow& row : languages) {
        rows.push_back({row.code, embedded_text_table(row.code)});
    }
    return build_catalogue(rows);
}

}  // namespace

std::span<const LanguageRow> language_table() noexcept { return languages; }

bool is_supported_language(std::string_view text) noexcept {
    if (text.size() != 2) {
        return false;
    }
    for (const LanguageRow& row : languages) {
        if (row.code == text) {
            return true;
        }
    }
    return false;
}

TextTable parse_text_table(std::string_view text) {
    // The parser would skip a byte order mark; a table that starts with one is not the
    // plain JSON object the tables are stored as.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return {};
    }
    // Without exceptions the parser answers a discarded value for any syntax error,
    // including bytes after the object other than white space.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) {
        return {};
    }
    TextTable table;
    for (const auto& [key, value] : parsed.items()) {
        if (!value.is_string()) {
            return {};
        }
        table.insert_or_assign(key, value.get<std::string>());
    }
    return table;
}

LanguageCatalogue build_catalogue(std::span<const TableSource> rows) {
    LanguageCatalogue catalogue;
    for (const TableSource& row : rows) {
        catalogue.insert_or_assign(std::string(row.code), parse_text_table(row.text));
    }
    return catalogue;
}

const LanguageCatalogue& load_catalogue() {
    // A function-local static: the first caller builds it, concurrent first callers
    // wait for that build.
    static const LanguageCatalogue catalogue = build_embedded_catalogue();
    return catalogue;
}

TextTable language_strings(std::string_view code) {
    const LanguageCatalogue& catalogue = load_catalogue();
    if (const auto table = catalogue.find(code); table != catalogue.end()) {
        return table->second;
    }
    return {};
}

std::string lookup_text(const LanguageCatalogue& catalogue, std::string_view code,
                        std::string_view key) {
    for (const std::string_view table_code : {code, std::string_view("en")}) {
        const auto table = catalogue.find(table_code);
        if (table == catalogue.end()) {
            continue;
        }
        if (const auto text = table->second.find(key); text != table->second.end()) {
            return text->second;
        }
    }
    return std::string(key);
}

std::string lookup_text(std::string_view code, std::string_view key) {
    return lookup_text(load_catalogue(), code, key);
}

std::string lookup_system_text(const LanguageCatalogue& catalogue, std::string_view code, std::string_view key) {
    const std::string twin = std::string(key) + std::string(system_twin_suffix);
    for (const std::string_view table_code : {code, std::string_view("en")}) {
        const auto table = catalogue.find(table_code);
        if (table == catalogue.end()) continue;
        // The language's own twin, then its text of the key; English's twin only when the
        // language has neither, so that a table without the twin still speaks its language.
        if (const auto text = table->second.find(twin); text != table->second.end()) return text->second;
        if (const auto text = table->second.find(key); text != table->second.end()) return text->second;
    }
    return std::string(key);
}

}  // namespace mirevo
