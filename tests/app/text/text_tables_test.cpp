// Checks the eight text tables in ui/i18n/ as they are stored in the source tree: the
// stored layout, the key set and its order, the plural groups, the placeholders and the
// fixed English texts. A table that is not written yet is skipped with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/text/catalogue.hpp"
#include "app/text/text_tables.hpp"
#include "tests/app/text/reference_texts.hpp"

namespace mirevo {
namespace {

using test::english_keys;
using test::fixed_english_texts;

// What each table is documented to carry. `keys` and `mac_keys` are the documented counts;
// they include ".mac" twins beyond English's, which the tables do not carry yet (a table
// may add them right after their key), so the check allows exactly that difference.
struct TableExpectation {
    std::string_view code;
    std::vector<std::string_view> plural_categories;  // in CLDR order
    std::size_t keys;
    std::size_t mac_keys;
};

void PrintTo(const TableExpectation& expectation, std::ostream* out) { *out << expectation.code; }

const std::vector<TableExpectation>& table_expectations() {
    static const std::vector<TableExpectation> expectations{
        {"en", {"one", "other"}, 576, 23},
        {"es", {"one", "many", "other"}, 577, 23},
        {"pt", {"one", "many", "other"}, 580, 26},
        {"tr", {"one", "other"}, 587, 36},
        {"ru", {"one", "few", "many", "other"}, 606, 49},
        {"ar", {"zero", "one", "two", "few", "many", "other"}, 588, 25},
        {"ja", {"other"}, 571, 23},
        {"ko", {"other"}, 573, 25},
    };
    return expectations;
}

constexpr std::array<std::string_view, 6> plural_category_names{"zero", "one", "two",
                                                                 "few",  "many", "other"};

struct Member {
    std::string key;
    std::string text;
};

std::string table_path(std::string_view code) {
    return std::string(MIREVO_SOURCE_DIR) + "/ui/i18n/" + std::string(code) + ".json";
}

std::optional<std::string> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool is_key(std::string_view key) {
    bool segment_start = true;
    for (const char c : key) {
        if (c == '.') {
            if (segment_start) {
                return false;
            }
            segment_start = true;
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
        segment_start = false;
    }
    return !key.empty() && !segment_start;
}

// Reads the stored layout: "{", then one `  "key": "text"` per line with a comma after
// every member but the last, then "}" and one line feed. Texts hold no escapes, so
// neither a quote nor a backslash can occur inside them.
std::string read_stored_layout(const std::string& bytes, std::vector<Member>& members) {
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        return "starts with a byte order mark";
    }
    if (bytes.find('\r') != std::string::npos) {
        return "holds a carriage return";
    }
    if (!bytes.ends_with("\n}\n")) {
        return "does not end with the closing brace on its own line and one line feed";
    }
    std::vector<std::string_view> lines;
    std::string_view rest(bytes);
    rest.remove_suffix(1);
    while (true) {
        const auto end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    if (lines.size() < 3 || lines.front() != "{" || lines.back() != "}") {
        return "is not an opening brace line, members and a closing brace line";
    }
    for (std::size_t n = 1; n + 1 < lines.size(); ++n) {
        std::string_view line = lines[n];
        const std::string where = "line " + std::to_string(n + 1) + " ";
        const bool last = n + 2 == lines.size();
        if (!last) {
            if (!line.ends_with(',')) {
                return where + "lacks the comma after its member";
            }
            line.remove_suffix(1);
        }
        if (!line.starts_with("  \"") || !line.ends_with('"')) {
            return where + "is not a member indented by two blanks";
        }
        line.remove_prefix(3);
        line.remove_suffix(1);
        const auto colon = line.find("\": \"");
        if (colon == std::string_view::npos) {
            return where + "lacks the quoted key, a colon, a blank and the quoted text";
        }
        const std::string_view key = line.substr(0, colon);
        const std::string_view text = line.substr(colon + 4);
        if (!is_key(key)) {
            return where + "has a key that is not dotted lower-case segments";
        }
        if (text.find_first_of("\"\\") != std::string_view::npos) {
            return where + "has a quote or an escape in its text";
        }
        members.push_back({std::string(key), std::string(text)});
    }
    return {};
}

// The names of the placeholders of a text, or none when a brace is not part of a
// well-formed placeholder ("{" + ASCII letters + "}").
std::optional<std::set<std::string>> placeholders_of(std::string_view text) {
    std::set<std::string> names;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '}') {
            return std::nullopt;
        }
        if (text[at] != '{') {
            continue;
        }
        std::size_t end = at + 1;
        while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') ||
                                     (text[end] >= 'A' && text[end] <= 'Z'))) {
            ++end;
        }
        if (end == at + 1 || end == text.size() || text[end] != '}') {
            return std::nullopt;
        }
        names.emplace(text.substr(at + 1, end - at - 1));
        at = end;
    }
    return names;
}

bool is_plural_category(std::string_view word) {
    return std::ranges::find(plural_category_names, word) != plural_category_names.end();
}

std::string_view base_of(std::string_view key) { return key.substr(0, key.rfind('.')); }
std::string_view last_segment_of(std::string_view key) { return key.substr(key.rfind('.') + 1); }

// Plural groups: a base key with at least two English keys "base.<category>". This keeps
// "report.kind.other", a report kind, out of them.
std::set<std::string, std::less<>> english_plural_groups() {
    std::map<std::string, int, std::less<>> forms;
    for (const std::string_view key : english_keys) {
        if (key.contains('.') && is_plural_category(last_segment_of(key))) {
            ++forms[std::string(base_of(key))];
        }
    }
    std::set<std::string, std::less<>> groups;
    for (const auto& [base, count] : forms) {
        if (count >= 2) {
            groups.insert(base);
        }
    }
    return groups;
}

bool is_plural_form_of_group(std::string_view key, const std::set<std::string, std::less<>>& groups) {
    return key.contains('.') && is_plural_category(last_segment_of(key)) &&
           groups.contains(base_of(key));
}

const std::map<std::string, std::string, std::less<>>& english_texts() {
    static const std::map<std::string, std::string, std::less<>> texts = [] {
        std::map<std::string, std::string, std::less<>> result;
        const auto bytes = read_bytes(table_path("en"));
        if (!bytes) {
            return result;
        }
        std::vector<Member> members;
        if (read_stored_layout(*bytes, members).empty()) {
            for (const Member& member : members) {
                result.emplace(member.key, member.text);
            }
        }
        return result;
    }();
    return texts;
}

// The keys a table must have, in order: English's keys without the English-only
// "airdrop" family, with each plural group written in the language's categories.
std::vector<std::string> expected_keys(const TableExpectation& expectation) {
    const auto groups = english_plural_groups();
    std::vector<std::string> keys;
    std::set<std::string_view> groups_written;
    for (const std::string_view key : english_keys) {
        if (expectation.code != "en" && key.starts_with("airdrop.")) {
            continue;
        }
        if (is_plural_form_of_group(key, groups)) {
            if (groups_written.insert(base_of(key)).second) {
                for (const std::string_view category : expectation.plural_categories) {
                    keys.push_back(std::string(base_of(key)) + "." + std::string(category));
                }
            }
            continue;
        }
        keys.emplace_back(key);
    }
    return keys;
}

class TextTableTest : public testing::TestWithParam<TableExpectation> {
protected:
    void SetUp() override {
        const std::string path = table_path(GetParam().code);
        const auto bytes = read_bytes(path);
        if (!bytes) {
            if (GetParam().code == "en") {
                FAIL() << "the English table " << path << " is missing";
            }
            GTEST_SKIP() << path << " is not written yet";
        }
        bytes_ = *bytes;
        layout_fault_ = read_stored_layout(bytes_, members_);
        ASSERT_FALSE(english_texts().empty()) << "the English table does not read";
    }

    [[nodiscard]] bool is_english() const { return GetParam().code == "en"; }

    std::string bytes_;
    std::string layout_fault_;
    std::vector<Member> members_;
};

TEST_P(TextTableTest, FollowsTheStoredLayout) {
    EXPECT_EQ(layout_fault_, "") << GetParam().code << ".json";
}

TEST_P(TextTableTest, ParsesAsOneFlatObjectOfStrings) {
    const nlohmann::json parsed = nlohmann::json::parse(bytes_, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << "not one JSON object (or not valid UTF-8)";
    for (const auto& [key, value] : parsed.items()) {
        EXPECT_TRUE(value.is_string()) << key;
    }
    // As the catalogue reads it; equal sizes also mean that no key occurs twice.
    EXPECT_EQ(parse_text_table(bytes_).size(), members_.size());
    EXPECT_EQ(parsed.size(), members_.size());
}

TEST_P(TextTableTest, HasTheKeySetInEnglishOrder) {
    ASSERT_EQ(layout_fault_, "");
    const auto groups = english_plural_groups();
    const std::set<std::string_view> english(english_keys.begin(), english_keys.end());

    // Every key is an English key, a plural form of an English group, an English key
    // followed by ".mac", or this system's twin of one (".linux"), which every table
    // carries right after its key, English included; the counts leave the twins out.
    const auto& english_table = english_texts();
    std::vector<std::string> keys;
    std::size_t linux_twins = 0;
    for (std::size_t n = 0; n < members_.size(); ++n) {
        const std::string& key = members_[n].key;
        if (key.ends_with(".linux")) {
            ++linux_twins;
            EXPECT_TRUE(english.contains(base_of(key))) << key << " is the twin of no English key";
            EXPECT_TRUE(english_table.contains(key)) << key << " is not in the English table";
            EXPECT_TRUE(n > 0 && members_[n - 1].key == base_of(key)) << key << " does not follow " << base_of(key);
            continue;
        }
        const bool english_key = english.contains(key);
        const bool plural_form = is_plural_form_of_group(key, groups);
        const bool twin = key.ends_with(".mac") && english.contains(base_of(key));
        EXPECT_TRUE(english_key || plural_form || twin) << "unknown key " << key;
        // A twin that English lacks sits right after its key.
        if (twin && !english_key) {
            EXPECT_TRUE(n > 0 && members_[n - 1].key == base_of(key))
                << key << " does not follow " << base_of(key);
            continue;
        }
        keys.push_back(key);
    }
    EXPECT_EQ(keys, expected_keys(GetParam()));

    const auto mac_keys = static_cast<std::size_t>(std::ranges::count_if(
        members_, [](const Member& member) { return member.key.ends_with(".mac"); }));
    EXPECT_GE(mac_keys, std::size_t{23}) << "English's \".mac\" keys are carried by every table";
    EXPECT_LE(mac_keys, GetParam().mac_keys);
    // The documented key count, short only by the twins not written yet.
    EXPECT_EQ(members_.size() - linux_twins + (GetParam().mac_keys - mac_keys), GetParam().keys);
    // Each table has every twin that English has: without it the Windows text would show.
    const auto english_twins = static_cast<std::size_t>(std::ranges::count_if(
        english_table, [](const auto& member) { return member.first.ends_with(".linux"); }));
    EXPECT_EQ(linux_twins, english_twins);
    EXPECT_EQ(english_twins, std::size_t{17});
}

TEST_P(TextTableTest, HasThePluralCategoriesOfItsLanguage) {
    const auto groups = english_plural_groups();
    ASSERT_EQ(groups, (std::set<std::string, std::less<>>{"ago.days", "ago.hours", "ago.minutes"}));
    for (const std::string& group : groups) {
        std::vector<std::string_view> categories;
        for (const Member& member : members_) {
            if (base_of(member.key) == group && is_plural_category(last_segment_of(member.key))) {
                categories.push_back(last_segment_of(member.key));
            }
        }
        EXPECT_EQ(categories, GetParam().plural_categories) << group;
    }
}

TEST_P(TextTableTest, AddsNoPlaceholderThatTheEnglishTextLacks) {
    const auto groups = english_plural_groups();
    const auto& english = english_texts();
    for (const Member& member : members_) {
        const auto names = placeholders_of(member.text);
        ASSERT_TRUE(names) << member.key << ": a brace outside a placeholder in \"" << member.text << "\"";
        // What the English side offers: the key's own text, every form of its plural
        // group, or for a twin English lacks, the text of its key.
        std::set<std::string> allowed;
        const auto allow = [&](std::string_view key) {
            if (const auto text = english.find(key); text != english.end()) {
                allowed.merge(placeholders_of(text->second).value_or(std::set<std::string>{}));
            }
        };
        if (is_plural_form_of_group(member.key, groups)) {
            for (const auto& [key, text] : english) {
                if (base_of(key) == base_of(member.key) && is_plural_category(last_segment_of(key))) {
                    allow(key);
                }
            }
        } else if (english.contains(member.key)) {
            allow(member.key);
        } else if (member.key.ends_with(".mac")) {
            allow(base_of(member.key));
        }
        if (member.key.ends_with(".linux") && GetParam().code == "en") {
            // English's twin may name what this system tells of its own ("{desktop}").
            allow(base_of(member.key));
            allowed.insert("desktop");
        }
        for (const std::string& name : *names) {
            EXPECT_TRUE(allowed.contains(name)) << member.key << " adds {" << name << "}";
        }
    }
}

TEST_P(TextTableTest, HasNoEmptyText) {
    for (const Member& member : members_) {
        EXPECT_FALSE(member.text.empty()) << member.key;
    }
}

TEST_P(TextTableTest, KeepsEachKeysSpellingOfWiFi) {
    // "Wi‑Fi" takes the non-breaking hyphen U+2011 except in the few English texts that
    // write a plain hyphen; a translation keeps the spelling of its key.
    const auto& english = english_texts();
    for (const Member& member : members_) {
        if (!member.text.contains("Wi-Fi")) {
            continue;
        }
        std::string_view reference = member.key;
        if (!english.contains(reference) && reference.ends_with(".mac")) {
            reference = base_of(reference);
        }
        const auto text = english.find(reference);
        EXPECT_TRUE(text != english.end() && text->second.contains("Wi-Fi"))
            << member.key << " writes Wi-Fi with a plain hyphen";
    }
}

TEST_P(TextTableTest, KeepsTheNoticeLineOfEnglish) {
    const auto line = std::ranges::find(members_, std::string("about.copyright"), &Member::key);
    ASSERT_NE(line, members_.end());
    EXPECT_EQ(line->text, english_texts().at("about.copyright"));
}

TEST_P(TextTableTest, IsCompiledInAsTheSameBytes) {
    // The build embeds the table as it was when the program was built.
    EXPECT_TRUE(embedded_text_table(GetParam().code) == bytes_)
        << "rebuild: the compiled-in " << GetParam().code << " table differs from the file";
}

INSTANTIATE_TEST_SUITE_P(Tables, TextTableTest, testing::ValuesIn(table_expectations()),
                         [](const auto& info) { return std::string(info.param.code); });

TEST(EnglishTable, HoldsTheFixedTextsByteForByte) {
    const auto& english = english_texts();
    for (const test::FixedText& fixed : fixed_english_texts) {
        const auto text = english.find(fixed.key);
        ASSERT_NE(text, english.end()) << fixed.key;
        EXPECT_EQ(text->second, fixed.text) << fixed.key;
    }
}

TEST(EnglishTable, HasPlaceholdersOnlyInTheFixedTexts) {
    // Texts written freely take no placeholder: the callers of the other keys give none.
    std::set<std::string_view> fixed;
    for (const test::FixedText& text : fixed_english_texts) {
        fixed.insert(text.key);
    }
    for (const auto& [key, text] : english_texts()) {
        if (key.ends_with(".linux")) {
            // This system's twin takes what its key's callers give, and "{desktop}", which
            // the Bluetooth settings command gives with the name of the desktop it tried.
            std::set<std::string> allowed{"desktop"};
            if (const auto base = english_texts().find(base_of(key)); base != english_texts().end()) {
                allowed.merge(placeholders_of(base->second).value_or(std::set<std::string>{}));
            }
            for (const std::string& name : placeholders_of(text).value_or(std::set<std::string>{"?"})) {
                EXPECT_TRUE(allowed.contains(name)) << key << " adds {" << name << "}";
            }
            continue;
        }
        if (!fixed.contains(key)) {
            EXPECT_EQ(placeholders_of(text), std::set<std::string>{}) << key << ": \"" << text << "\"";
        }
    }
}

TEST(EnglishTable, WritesWiFiWithTheNonBreakingHyphenOutsideTheFixedTexts) {
    std::set<std::string_view> fixed;
    for (const test::FixedText& text : fixed_english_texts) {
        fixed.insert(text.key);
    }
    for (const auto& [key, text] : english_texts()) {
        if (!fixed.contains(key)) {
            EXPECT_FALSE(text.contains("Wi-Fi")) << key;
        }
    }
}

}  // namespace
}  // namespace mirevo
