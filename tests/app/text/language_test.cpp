// The catalogue, the lookup fallbacks, the language choice and `translate`.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/text/catalogue.hpp"
#include "app/text/language.hpp"
#include "tests/app/text/reference_texts.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo {
namespace {

namespace fs = std::filesystem;

// The environment guard clears these four, so the locale of the machine that runs the tests cannot
// reach an expectation.
constexpr std::array<const char*, 4> locale_variables{"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// Looks in the source tree, not in the compiled-in catalogue. Tests that need one translation skip
// themselves when its file is absent.
bool table_file_exists(std::string_view code) {
    return fs::exists(std::string(MIREVO_SOURCE_DIR) + "/ui/i18n/" + std::string(code) + ".json");
}

// Sets the four locale variables for one test and puts the old values back afterwards.
class LocaleEnvironment {
public:
    // Saves first, then unsets, so a test starts with none of the four variables set, whatever the
    // shell exported.
    LocaleEnvironment() {
        for (const char* name : locale_variables) {
            // The pointer from getenv leads into the environment itself and may not outlive the
            // unsetenv below, so the value is copied into a string first.
            const char* value = std::getenv(name);
            saved_.emplace(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
    }
    // Runs even when an ASSERT leaves the test early, so a changed locale does not leak into the
    // next test of the process.
    ~LocaleEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    // A second copy would write the saved values back a second time, possibly over what a later
    // test has set.
    LocaleEnvironment(const LocaleEnvironment&) = delete;
    LocaleEnvironment& operator=(const LocaleEnvironment&) = delete;

    // Use it with names from locale_variables only: the destructor restores nothing else.
    void set(const char* name, const char* value) { ::setenv(name, value, 1); }

private:
    // nullopt means the variable was not set, while an empty string means it was set to nothing.
    // The destructor needs the difference to choose between unsetenv and setenv.
    std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh folder for the settings file "language", removed afterwards.
class LanguageFileTest : public testing::Test {
protected:
    // Binary mode keeps line ends such as "\r\n" as given. The stream is a temporary, so the file
    // is flushed and closed when the statement ends and can be loaded right away.
    void write(std::string_view content) {
        std::ofstream(file_, std::ios::binary) << content;
    }
    // Returns nullopt when the file cannot be opened, which keeps a missing file apart from an
    // empty one.
    [[nodiscard]] std::optional<std::string> content() const {
        std::ifstream in(file_, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // The order of these members matters: folder_ is built from temp_ and file_ from folder_.
    // Destruction runs backwards, so the environment is restored before the folder goes.
    test::TempFolder temp_{"mirevo-text"};
    const fs::path folder_ = temp_.path();
    // Only a path: the fixture creates no file there. It is not const because one test points it
    // into a folder that does not exist.
    fs::path file_ = folder_ / "language";
    LocaleEnvironment environment_;
};

// --- locale to language ---

struct LocaleCase {
    // Becomes the last part of the test's name, so it must be unique within its suite and hold
    // only characters GoogleTest accepts in names.
    const char* name;
    // A name that is absent stands for an unset variable, and "" for one that is set but empty.
    // std::less<> lets find take a string_view without building a string.
    std::map<std::string, std::string, std::less<>> environment;
    std::string language;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the type. Without it a failure would print the raw bytes of the case.
void PrintTo(const LocaleCase& locale, std::ostream* out) { *out << locale.name; }

class LocaleToLanguage : public testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleToLanguage, GivesTheSupportedCodeOrEnglish) {
    const auto& environment = GetParam().environment;
    // The lookup is passed in as a function, so these cases read the map of the case and leave the
    // real environment alone.
    const std::string language = language_from_locale([&](std::string_view name) -> std::optional<std::string> {
        if (const auto value = environment.find(name); value != environment.end()) {
            return value->second;
        }
        return std::nullopt;
    });
    EXPECT_EQ(language, GetParam().language);
}

// The first variable with a non-empty first entry decides, in the order LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG. "pt_BR:en_US" gives the entry "pt_BR", cut at "_" to "pt". "de:ja" gives
// "de", which is unsupported, so the result is "en" and neither "ja" nor LANG is tried. ":ja" has
// an empty first entry, so LANG is read and gives "ru".
INSTANTIATE_TEST_SUITE_P(
    Locales, LocaleToLanguage,
    testing::Values(
        LocaleCase{"LangWithTerritoryAndCodeset", {{"LANG", "pt_BR.UTF-8"}}, "pt"},
        LocaleCase{"LanguageListTakesItsFirstEntry", {{"LANGUAGE", "pt_BR:en_US"}, {"LANG", "ru_RU.UTF-8"}}, "pt"},
        LocaleCase{"OnlyTheFirstListedLanguageCounts", {{"LANGUAGE", "de:ja"}, {"LANG", "ja_JP.UTF-8"}}, "en"},
        LocaleCase{"EmptyFirstEntryFallsThrough", {{"LANGUAGE", ":ja"}, {"LANG", "ru_RU.UTF-8"}}, "ru"},
        LocaleCase{"EmptyLanguageFallsThroughToLcAll", {{"LANGUAGE", ""}, {"LC_ALL", "ja_JP.UTF-8"}, {"LANG", "ko_KR.UTF-8"}}, "ja"},
        LocaleCase{"LcAllBeforeLcMessages", {{"LC_ALL", "tr_TR.UTF-8"}, {"LC_MESSAGES", "ko_KR.UTF-8"}}, "tr"},
        LocaleCase{"EmptyLcAllFallsThrough", {{"LC_ALL", ""}, {"LC_MESSAGES", "ko_KR.UTF-8"}, {"LANG", "es_ES.UTF-8"}}, "ko"},
        LocaleCase{"LcMessagesBeforeLang", {{"LC_MESSAGES", "ar_EG.UTF-8"}, {"LANG", "es_ES.UTF-8"}}, "ar"},
        LocaleCase{"CLocale", {{"LANG", "C"}}, "en"},
        LocaleCase{"CUtf8Locale", {{"LANG", "C.UTF-8"}}, "en"},
        LocaleCase{"PosixLocale", {{"LC_ALL", "POSIX"}, {"LANG", "ja_JP.UTF-8"}}, "en"},
        LocaleCase{"CapitalsAreLowerCased", {{"LANG", "AR_SA"}}, "ar"},
        LocaleCase{"CutAtHyphen", {{"LANGUAGE", "es-419"}}, "es"},
        LocaleCase{"CutAtModifier", {{"LANG", "tr@euro"}}, "tr"},
        LocaleCase{"UnsupportedLanguage", {{"LANG", "zh_CN.UTF-8"}}, "en"},
        LocaleCase{"ThreeLetterCode", {{"LANG", "eng"}}, "en"},
        LocaleCase{"SingleLetter", {{"LANG", "e"}}, "en"},
        LocaleCase{"NothingSet", {}, "en"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SystemLanguage, ReadsTheEnvironmentAnewOnEveryCall) {
    LocaleEnvironment environment;
    environment.set("LANG", "ja_JP.UTF-8");
    EXPECT_EQ(system_language(), "ja");
    // LANG still says Japanese. The answer changes to "ko" because LANGUAGE ranks higher and
    // because the first result was not cached.
    environment.set("LANGUAGE", "ko");
    EXPECT_EQ(system_language(), "ko");
}

// --- tables and catalogue ---

struct ParseCase {
    const char* name;
    std::string text;
    // Empty both for the valid object "{}" and for a rejected text: the parser's result does not
    // tell the two apart.
    std::map<std::string, std::string, std::less<>> table;
};

void PrintTo(const ParseCase& parse, std::ostream* out) { *out << parse.name; }

class ParseTextTable : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTextTable, GivesTheTableOrEmpty) {
    const TextTable table = parse_text_table(GetParam().text);
    // The expected pairs are copied into a TextTable so that both sides of the comparison have the
    // same type.
    EXPECT_EQ(table, (TextTable(GetParam().table.begin(), GetParam().table.end())));
}

// One bad member rejects the whole text: {"a": "A", "b": 1} gives an empty table, not one that
// holds "a". In the last case 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation
// byte, so the text is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTextTable,
    testing::Values(
        ParseCase{"FlatObject", "{\n  \"a\": \"A\",\n  \"b.c\": \"B\"\n}\n", {{"a", "A"}, {"b.c", "B"}}},
        ParseCase{"TrailingWhiteSpace", "{\"a\": \"A\"} \t\r\n", {{"a", "A"}}},
        ParseCase{"EmptyObject", "{}", {}},
        ParseCase{"DuplicateKeyKeepsTheLater", "{\"a\": \"1\", \"a\": \"2\"}", {{"a", "2"}}},
        ParseCase{"BytesAfterTheObject", "{\"a\": \"A\"} x", {}},
        ParseCase{"SecondObject", "{\"a\": \"A\"}{}", {}},
        ParseCase{"NumberValue", "{\"a\": \"A\", \"b\": 1}", {}},
        ParseCase{"NestedObject", "{\"a\": {\"b\": \"B\"}}", {}},
        ParseCase{"NullValue", "{\"a\": null}", {}},
        ParseCase{"Array", "[\"a\"]", {}},
        ParseCase{"String", "\"a\"", {}},
        ParseCase{"Truncated", "{\"a\": \"A\"", {}},
        ParseCase{"Empty", "", {}},
        ParseCase{"ByteOrderMark", "\xEF\xBB\xBF{\"a\": \"A\"}", {}},
        ParseCase{"InvalidUtf8", "{\"a\": \"\xC3\x28\"}", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuildCatalogue, AnUnparsableTableIsEmptyAndTheBuildGoesOn) {
    // The broken row stands in the middle, so the check on "ko" shows that rows after it are still
    // read.
    const std::array<TableSource, 3> rows{{
        {"en", R"({"a": "A"})"},
        {"ja", R"({"a": )"},
        {"ko", R"({"a": "ko A"})"},
    }};
    const LanguageCatalogue catalogue = build_catalogue(rows);
    // The code keeps its entry even though its table is empty. This must be an ASSERT, since at()
    // below would throw without the entry.
    ASSERT_TRUE(catalogue.contains("ja"));
    EXPECT_TRUE(catalogue.at("ja").empty());
    EXPECT_EQ(catalogue.at("ko").at("a"), "ko A");
}

// Same rule as for a key that occurs twice within one table: the later one wins.
TEST(BuildCatalogue, ACodeThatOccursTwiceKeepsTheLaterTable) {
    const std::array<TableSource, 2> rows{{{"en", R"({"a": "first"})"}, {"en", R"({"a": "second"})"}}};
    EXPECT_EQ(build_catalogue(rows).at("en").at("a"), "second");
}

// Shared by the suites for lookup_text and lookup_system_text; each suite brings its own tables.
struct LookupCase {
    const char* name;
    std::string code;
    std::string key;
    std::string text;
};

void PrintTo(const LookupCase& lookup, std::ostream* out) { *out << lookup.name; }

class LookupFallbacks : public testing::TestWithParam<LookupCase> {};

TEST_P(LookupFallbacks, CurrentThenEnglishThenKey) {
    // Rows and catalogue are static, so they are built once and serve all cases of the suite.
    static const std::array<TableSource, 3> rows{{
        {"en", R"({"a": "en A", "b": "en B", "b.mac": "en B mac", "c.mac": "en C mac"})"},
        {"ja", R"({"a": "ja A", "c.mac": "ja C mac"})"},
        {"ru", R"({"a": "ru A", "b": 2})"},  // not a table of strings: read as empty
    }};
    static const LanguageCatalogue catalogue = build_catalogue(rows);
    EXPECT_EQ(lookup_text(catalogue, GetParam().code, GetParam().key), GetParam().text);
}

// lookup_text knows nothing of twins: for "c" it ignores "c.mac" in both tables and returns the
// key "c", while "c.mac" asked for by name is found like any other key. The "ru" row does hold
// "a", but its number value empties the table, so "a" comes from English.
INSTANTIATE_TEST_SUITE_P(
    Keys, LookupFallbacks,
    testing::Values(LookupCase{"CurrentLanguageHasTheKey", "ja", "a", "ja A"},
                    LookupCase{"EnglishWhenTheLanguageLacksTheKey", "ja", "b", "en B"},
                    LookupCase{"KeyWhenNoTableHasIt", "ja", "missing.key", "missing.key"},
                    LookupCase{"EnglishForAnUnparsableTable", "ru", "a", "en A"},
                    LookupCase{"EnglishForAnUnknownCode", "de", "a", "en A"},
                    LookupCase{"EnglishItself", "en", "b", "en B"},
                    LookupCase{"TwinIsNotConsultedForItsKey", "ja", "c", "c"},
                    LookupCase{"TwinIsAnOrdinaryKeyWhenAskedFor", "ja", "c.mac", "ja C mac"}),
    [](const auto& info) { return std::string(info.param.name); });

class SystemLookupFallbacks : public testing::TestWithParam<LookupCase> {};

TEST_P(SystemLookupFallbacks, TheLanguagesTwinThenItsKeyThenEnglishsTwinThenEnglish) {
    // Each key covers one step of the order: "a" has a twin in both tables, "b" has one in English
    // only, "c" in Japanese only, and "d" exists solely as the twin of another system.
    static const std::array<TableSource, 2> rows{{
        {"en", R"({"a": "en A", "a.linux": "en A linux", "b": "en B", "b.linux": "en B linux", "c": "en C",)"
               R"( "d.mac": "en D mac"})"},
        {"ja", R"({"a": "ja A", "a.linux": "ja A linux", "b": "ja B", "c": "ja C", "c.linux": "ja C linux"})"},
    }};
    static const LanguageCatalogue catalogue = build_catalogue(rows);
    // The expected twins end in ".linux", so the suite holds only for a build whose own twins
    // carry that suffix.
    EXPECT_EQ(lookup_system_text(catalogue, GetParam().code, GetParam().key), GetParam().text);
}

// Traced for "b": Japanese has no "b.linux" but has "b", so the result is "ja B". The unknown code
// "de" has no table at all, so the search starts with English's twin and gives "en B linux". "d"
// finds neither "d.linux" nor "d" and ends as the key itself.
INSTANTIATE_TEST_SUITE_P(
    Keys, SystemLookupFallbacks,
    testing::Values(LookupCase{"TheLanguagesTwin", "ja", "a", "ja A linux"},
                    // The language's own text beats English's twin: the page keeps its language.
                    LookupCase{"TheLanguagesKeyBeforeEnglishsTwin", "ja", "b", "ja B"},
                    LookupCase{"ATwinEnglishLacks", "ja", "c", "ja C linux"},
                    LookupCase{"EnglishsTwinForAnUnknownCode", "de", "b", "en B linux"},
                    LookupCase{"EnglishsKeyWithoutATwin", "en", "c", "en C"},
                    LookupCase{"TheOtherSystemsTwinIsNeverRead", "en", "d", "d"},
                    LookupCase{"KeyWhenNoTableHasIt", "ja", "missing.key", "missing.key"}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameterised suite runs under the name "Keys/LookupFallbacks", so this plain test can use
// the same suite name without a clash.
TEST(LookupFallbacks, KeyWhenTheEnglishTableIsUnparsable) {
    const std::array<TableSource, 2> rows{{{"en", "{"}, {"ja", R"({"a": "ja A"})"}}};
    const LanguageCatalogue catalogue = build_catalogue(rows);
    EXPECT_EQ(lookup_text(catalogue, "ja", "a"), "ja A");
    EXPECT_EQ(lookup_text(catalogue, "ja", "b"), "b");
}

TEST(LanguageTable, ListsTheEightLanguagesInOrder) {
    std::vector<std::pair<std::string_view, std::string_view>> rows;
    for (const LanguageRow& row : language_table()) {
        rows.emplace_back(row.code, row.native_name);
    }
    // Compared as a sequence, so moving a row in the language table fails the test just as a
    // changed name does.
    const std::vector<std::pair<std::string_view, std::string_view>> expected{
        {"en", "English"}, {"es", "Español"}, {"pt", "Português"}, {"tr", "Türkçe"},
        {"ru", "Русский"}, {"ar", "العربية"}, {"ja", "日本語"},  {"ko", "한국어"}};
    EXPECT_EQ(rows, expected);
}

TEST(LanguageTable, SupportsExactlyTheEightLowerCaseCodes) {
    for (const LanguageRow& row : language_table()) {
        EXPECT_TRUE(is_supported_language(row.code)) << row.code;
    }
    // The match is exact: nothing is lower-cased, trimmed or cut, so "EN", "en " and "pt-BR" fail
    // here although language_from_locale turns similar values into a code. "system" is a valid
    // choice but not a language.
    for (const std::string_view text : {"EN", "En", "de", "", "e", "eng", "system", "en ", "pt-BR"}) {
        EXPECT_FALSE(is_supported_language(text)) << text;
    }
}

TEST(CompiledInCatalogue, HoldsEveryEnglishKey) {
    const TextTable english = language_strings("en");
    // Beside the keys, this system's ".linux" twins.
    const auto twins = static_cast<std::size_t>(
        std::ranges::count_if(english, [](const auto& member) { return member.first.ends_with(system_twin_suffix); }));
    // The size rules out extra keys and the loop below rules out missing ones; together they fix
    // the whole key set, as long as english_keys lists no key twice.
    EXPECT_EQ(english.size(), test::english_keys.size() + twins);
    for (const std::string_view key : test::english_keys) {
        EXPECT_TRUE(english.contains(key)) << key;
    }
    // Compares addresses: two calls must return the same object, not equal copies built anew.
    EXPECT_EQ(&load_catalogue(), &load_catalogue());
}

TEST_F(LanguageFileTest, TranslateSpeaksOfThisSystemInEveryLanguage) {
    // Each table's twin, not the text that names another system's settings.
    load_language_choice(file_);
    // The caller supplies the desktop's name. The value need not match the desktop the test runs
    // on.
    const std::array<TextValue, 1> desktop{{{"desktop", "KDE"}}};
    for (const LanguageRow& row : language_table()) {
        ASSERT_TRUE(store_language_choice(row.code).has_value());
        const std::string text = translate("error.bt.open_settings", desktop);
        // The twin is asked for by its full name through lookup_text, which adds no suffix itself,
        // so the expected text does not depend on the twin search inside translate.
        EXPECT_EQ(text, fill_placeholders(lookup_text(row.code, "error.bt.open_settings.linux"), desktop)) << row.code;
        EXPECT_TRUE(text.contains("KDE")) << row.code;
        // Guards against a translation whose twin merely repeats the text of the plain key.
        EXPECT_NE(text, lookup_text(row.code, "error.bt.open_settings")) << row.code;
    }
}

// language_strings does not fall back: an unknown code gives an empty table, where lookup_text
// would answer with the English text.
TEST(CompiledInCatalogue, HasNoTableForAnotherCode) {
    EXPECT_TRUE(language_strings("de").empty());
    EXPECT_TRUE(language_strings("EN").empty());
}

// The key ends in "other", which is also the name of a plural category, yet it must be found under
// its full name.
TEST(CompiledInCatalogue, ReportKindOtherIsAnOrdinaryKey) {
    EXPECT_EQ(lookup_text("en", "report.kind.other"), language_strings("en").at("report.kind.other"));
    // A key that no table holds comes back as itself, so this shows that a real text was found.
    EXPECT_NE(lookup_text("en", "report.kind.other"), "report.kind.other");
}

TEST(CompiledInCatalogue, AirdropTitleInJapaneseIsTheEnglishText) {
    if (!table_file_exists("ja")) {
        GTEST_SKIP() << "ui/i18n/ja.json is not written yet";
    }
    const TextTable japanese = language_strings("ja");
    // An unparsable table would be empty and would pass both checks below, because the lookup then
    // falls back to English as well.
    ASSERT_FALSE(japanese.empty());
    EXPECT_FALSE(japanese.contains("airdrop.title"));
    EXPECT_EQ(lookup_text("ja", "airdrop.title"), language_strings("en").at("airdrop.title"));
}

// --- the choice and the settings file ---

struct ChoiceFileCase {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string choice;
};

void PrintTo(const ChoiceFileCase& file, std::ostream* out) { *out << file.name; }

// LanguageFileTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring a second Test base.
class LanguageChoiceFromFile : public LanguageFileTest,
                               public testing::WithParamInterface<ChoiceFileCase> {};

TEST_P(LanguageChoiceFromFile, TakesASupportedCodeElseSystem) {
    // The file has to exist before load_language_choice runs. A case without content leaves the
    // path empty.
    if (GetParam().content) {
        write(*GetParam().content);
    }
    // The choice and the path are state of the whole process: store_language_choice takes no path
    // and uses the one given here. Loading first therefore also replaces what an earlier test left
    // behind.
    load_language_choice(file_);
    EXPECT_EQ(language_choice(), GetParam().choice);
}

// White space is trimmed at both ends only: " \tko \r\n" gives "ko", while "ja ko" keeps its inner
// blank and matches no code. Capitals are not lowered here, unlike in a locale, so "JA" gives
// "system".
INSTANTIATE_TEST_SUITE_P(
    Contents, LanguageChoiceFromFile,
    testing::Values(ChoiceFileCase{"CodeWithLineFeed", "ja\n", "ja"},
                    ChoiceFileCase{"CodeInWhiteSpace", " \tko \r\n", "ko"},
                    ChoiceFileCase{"English", "en", "en"},
                    ChoiceFileCase{"Capitals", "JA", "system"},
                    ChoiceFileCase{"SystemWritten", "system", "system"},
                    ChoiceFileCase{"Unsupported", "de", "system"},
                    ChoiceFileCase{"TwoCodes", "ja ko", "system"},
                    ChoiceFileCase{"Empty", "", "system"},
                    ChoiceFileCase{"Missing", std::nullopt, "system"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LanguageFileTest, UnreadableFileGivesSystem) {
    // A folder at the path exists but cannot be read as a file. Unlike a file without read
    // permission, this also fails for root.
    fs::create_directory(file_);
    load_language_choice(file_);
    EXPECT_EQ(language_choice(), "system");
}

TEST_F(LanguageFileTest, StoringACodeWritesTheFileAndTheChoice) {
    load_language_choice(file_);
    ASSERT_TRUE(store_language_choice("ja"));
    EXPECT_EQ(language_choice(), "ja");
    // The code is written bare, without a line feed, although reading accepts one.
    EXPECT_EQ(content(), "ja");
    EXPECT_EQ(current_language(), "ja");
}

TEST_F(LanguageFileTest, StoringSystemRemovesTheFile) {
    write("ko");
    load_language_choice(file_);
    // Makes sure the test starts from a stored code; otherwise the change to "system" would prove
    // nothing.
    ASSERT_EQ(language_choice(), "ko");
    ASSERT_TRUE(store_language_choice("system"));
    EXPECT_EQ(language_choice(), "system");
    // The choice "system" is stored as the absence of the file, not as a word in it.
    EXPECT_FALSE(fs::exists(file_));
    // Again, with the file already gone.
    EXPECT_TRUE(store_language_choice("system"));
}

TEST_F(LanguageFileTest, AnUnknownChoiceIsRefusedAndChangesNothing) {
    write("ko");
    load_language_choice(file_);
    // "ko\n" would be accepted in the file, where white space is trimmed, but the argument of
    // store_language_choice must match exactly.
    for (const std::string_view choice : {"EN", "", "System", "de", "ko\n"}) {
        const auto stored = store_language_choice(choice);
        ASSERT_FALSE(stored) << choice;
        // The message repeats the argument unchanged, so the empty choice gives "Unknown language
        // " with the blank at its end.
        EXPECT_EQ(stored.error(), "Unknown language " + std::string(choice));
    }
    EXPECT_EQ(language_choice(), "ko");
    EXPECT_EQ(content(), "ko");
}

TEST_F(LanguageFileTest, AFailedWriteKeepsTheChoice) {
    // The folder "gone" is never created, and storing does not create it, so opening the file for
    // writing fails.
    file_ = folder_ / "gone" / "language";
    load_language_choice(file_);
    const auto stored = store_language_choice("ja");
    ASSERT_FALSE(stored);
    // Error 2 is ENOENT, no such file or directory.
    EXPECT_TRUE(stored.error().ends_with(" (os error 2)")) << stored.error();
    // The choice in memory follows a successful write only, so what is in effect and what is on
    // disk stay the same.
    EXPECT_EQ(language_choice(), "system");
}

TEST_F(LanguageFileTest, AFailedRemovalKeepsTheChoice) {
    write("ko");
    load_language_choice(file_);
    // The file became a folder with content: unlinking it fails.
    fs::remove(file_);
    // Creates a folder at the file's path with another one inside it. The content matters: an
    // empty folder could still be removed by a call such as fs::remove.
    fs::create_directories(file_ / "inside");
    const auto stored = store_language_choice("system");
    ASSERT_FALSE(stored);
    // Systems report different numbers for unlinking a folder, so the test asks only that a number
    // is given.
    EXPECT_TRUE(stored.error().contains("(os error ")) << stored.error();
    EXPECT_EQ(language_choice(), "ko");
}

TEST_F(LanguageFileTest, SystemChoiceFollowsTheLocale) {
    load_language_choice(file_);
    ASSERT_EQ(language_choice(), "system");
    environment_.set("LANG", "pt_BR.UTF-8");
    EXPECT_EQ(current_language(), "pt");
    // The first entry "zh_CN" decides and is unsupported, so the result is English: neither "es"
    // from the same list nor "pt" from LANG is used. The choice stays "system" and the locale is
    // read again on each call.
    environment_.set("LANGUAGE", "zh_CN:es");
    EXPECT_EQ(current_language(), "en");
}

// --- translate ---

struct FillCase {
    const char* name;
    std::string text;
    // A vector of pairs, not a map, because the order of the values changes the result.
    std::vector<std::pair<std::string, std::string>> values;
    std::string filled;
};

void PrintTo(const FillCase& fill, std::ostream* out) { *out << fill.name; }

class FillPlaceholders : public testing::TestWithParam<FillCase> {};

TEST_P(FillPlaceholders, ReplacesPairByPairInOrder) {
    std::vector<TextValue> values;
    for (const auto& [name, value] : GetParam().values) {
        values.push_back({name, value});
    }
    EXPECT_EQ(fill_placeholders(GetParam().text, values), GetParam().filled);
}

// Each pair makes one pass over the text. With a = "{b}" and then b = "x", "{a}" becomes "{b}" and
// then "x". In the reverse order the pass for b finds nothing, and "{b}" stays. A pass does not
// scan what it has just inserted, so a = "{a}{a}" ends after one replacement instead of growing
// without end.
INSTANTIATE_TEST_SUITE_P(
    Texts, FillPlaceholders,
    testing::Values(
        FillCase{"EveryOccurrence", "{a} and {a}", {{"a", "x"}}, "x and x"},
        FillCase{"NoValueLeavesThePlaceholder", "{a} {b}", {{"a", "x"}}, "x {b}"},
        FillCase{"NamesAreCaseSensitive", "{device} {Device}", {{"device", "d"}}, "d {Device}"},
        FillCase{"LaterPairFillsAnEarlierValue", "{a}", {{"a", "{b}"}, {"b", "x"}}, "x"},
        FillCase{"EarlierPairDoesNotFillALaterValue", "{a}", {{"b", "x"}, {"a", "{b}"}}, "{b}"},
        FillCase{"AValueIsNotFilledByItsOwnPair", "{a}", {{"a", "{a}{a}"}}, "{a}{a}"},
        FillCase{"ValueWithBraces", "{a}!", {{"a", "{}"}}, "{}!"},
        FillCase{"PlaceholderAtBothEnds", "{a}-{a}", {{"a", ""}}, "-"},
        FillCase{"NoPlaceholder", "plain", {{"a", "x"}}, "plain"}),
    [](const auto& info) { return std::string(info.param.name); });

struct TranslateCase {
    const char* name;
    std::string key;
    std::vector<std::pair<std::string, std::string>> values;
    std::string text;
};

void PrintTo(const TranslateCase& translation, std::ostream* out) { *out << translation.name; }

class TranslateInEnglish : public LanguageFileTest, public testing::WithParamInterface<TranslateCase> {};

TEST_P(TranslateInEnglish, FillsTheCallersValuesThenTheDevice) {
    load_language_choice(file_);
    // Fixes the language, so the expected English texts do not depend on the locale.
    ASSERT_TRUE(store_language_choice("en"));
    std::vector<TextValue> values;
    for (const auto& [name, value] : GetParam().values) {
        values.push_back({name, value});
    }
    EXPECT_EQ(translate(GetParam().key, values), GetParam().text);
}

// NameHoldingDevice shows the order: "{name} connected" becomes "{device} phone connected" with
// the caller's value, and the device pass that follows turns it into "this PC phone connected". A
// placeholder without a value stays visible in the text.
INSTANTIATE_TEST_SUITE_P(
    Keys, TranslateInEnglish,
    testing::Values(
        TranslateCase{"PhoneName", "notify.connected.title", {{"name", "Pixel 9"}}, "Pixel 9 connected"},
        TranslateCase{"DeviceWithoutValues", "notify.public.title", {}, "Your phone can't reach this PC"},
        TranslateCase{"DeviceAtSentenceStart", "remove.bt.only.body", {},
                      "This PC forgets this phone. To use it again, add this PC in Mirevo on the phone."},
        TranslateCase{"PcName", "tray.instruction", {{"pc", "Office"}}, "On your phone, choose Office under Wi-Fi."},
        TranslateCase{"MissingValueStays", "notify.connected.title", {}, "{name} connected"},
        TranslateCase{"OtherValueDoesNotFill", "notify.connected.title", {{"app", "x"}}, "{name} connected"},
        TranslateCase{"NameHoldingDevice", "notify.connected.title", {{"name", "{device} phone"}},
                      "this PC phone connected"},
        TranslateCase{"Url", "error.link", {{"url", "https://mirevo.example/"}},
                      "Could not open https://mirevo.example/"},
        TranslateCase{"UnknownKeyIsTheKey", "no.such.key", {}, "no.such.key"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LanguageFileTest, TranslateTakesAnInitializerList) {
    load_language_choice(file_);
    ASSERT_TRUE(store_language_choice("en"));
    // The pair is written in place, without an array or vector; the call below passes no values at
    // all.
    EXPECT_EQ(translate("notify.blocked.title", {{"app", "Task Manager"}}), "Mirevo can't control Task Manager");
    EXPECT_EQ(translate("tray.quit"), "Quit");
}

TEST_F(LanguageFileTest, RussianConnectedToastHasNoDevicePlaceholder) {
    if (!table_file_exists("ru")) {
        GTEST_SKIP() << "ui/i18n/ru.json is not written yet";
    }
    load_language_choice(file_);
    ASSERT_TRUE(store_language_choice("ru"));
    const std::string text = lookup_text("ru", "notify.connected.body");
    // lookup_text would fall back to English for a missing key, so this makes sure that the text
    // under test is the Russian one.
    ASSERT_TRUE(language_strings("ru").contains("notify.connected.body"));
    EXPECT_FALSE(text.contains("{device}")) << text;
    // Formatting with the device text changes nothing.
    EXPECT_EQ(translate("notify.connected.body"), text);
}

TEST_F(LanguageFileTest, TranslateUsesTheCurrentLanguageAndItsDevice) {
    if (!table_file_exists("ja")) {
        GTEST_SKIP() << "ui/i18n/ja.json is not written yet";
    }
    load_language_choice(file_);
    ASSERT_TRUE(store_language_choice("ja"));
    const std::string device = lookup_text("ja", "device.win");
    // If the two device texts were equal, finding the Japanese one below would not show which
    // language had supplied it.
    ASSERT_NE(device, lookup_text("en", "device.win"));
    EXPECT_EQ(translate("tray.quit"), lookup_text("ja", "tray.quit"));
    const std::string title = lookup_text("ja", "notify.public.title");
    // A translation may leave the placeholder out; then there is no device text to look for and
    // the check is passed over.
    if (title.contains("{device}")) {
        EXPECT_TRUE(translate("notify.public.title").contains(device));
    }
    // A key that only English has still reads in English.
    EXPECT_EQ(translate("airdrop.title"), lookup_text("en", "airdrop.title"));
}

}  // namespace
}  // namespace mirevo
