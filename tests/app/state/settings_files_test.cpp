// The settings files: every file with its default, its accepted forms and its malformed
// forms, read from a temporary app-data folder.
#include "app/state/settings_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "app/text/language.hpp"
#include "core/store/identity.hpp"
#include "core/store/phone_store.hpp"
#include "tests/app/state/named_case.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo {
namespace {

namespace fs = std::filesystem;
using test::PrintTo;

// How a case lays out the file before it is read.
struct Layout {
    // absent comes first and is the default, so a Layout{} puts nothing on disk. The content
    // counts only for text; the folder kind ignores it.
    enum Kind { absent, text, folder } kind = absent;
    std::string content;
};
Layout absent() { return {}; }
// Empty content still makes a file: text("") lays out a file of zero bytes, which a marker reader
// must tell apart from absent().
Layout text(std::string content) { return {Layout::text, std::move(content)}; }
Layout folder() { return {Layout::folder, {}}; }

// Relies on a fresh folder: for absent it does nothing at all, and it would not clear away a file
// that is already there.
void lay_out(const fs::path& file, const Layout& layout) {
    if (layout.kind == Layout::text) {
        // Binary mode lets line breaks and malformed bytes reach the reader exactly as the row
        // spells them. The stream is a temporary, so it is flushed and closed at the end of this
        // statement, before the code under test opens the file.
        std::ofstream(file, std::ios::binary) << layout.content;
    } else if (layout.kind == Layout::folder) {
        // A folder where a file is expected makes reading fail although the path exists. Readers
        // of a value must then fall back to the default, while a marker counts as set.
        fs::create_directory(file);
    }
}

// Returns the bytes untranslated, so comparisons also see line breaks and stray bytes. A file that
// cannot be opened reads as an empty string, the same as an empty file.
std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One row: which file, how it lies, and what setup makes of it.
struct SettingCase {
    // Becomes the suffix of the gtest test name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    std::string name;
    // Used twice: as the file name under the temporary folder and as the key that picks the reader
    // in read_as_setup_does.
    std::string file;
    Layout layout;
    std::string expected;  // the value, in the words of the reader below
};

// What setup reads from each file, as one text per file kind.
std::string read_as_setup_does(const SettingsFiles& files, const std::string& file) {
    // The language is the one setting here that is loaded into state shared by the whole process
    // and then asked for by a call without arguments. The other readers return their result
    // directly from the path.
    if (file == "language") {
        load_language_choice(files.language);
        return language_choice();
    }
    if (file == "place") return read_place(files.place);
    // "Computer" is the fallback handed in by this test, so the name rows that expect it prove
    // that the file gave no usable name.
    if (file == "name") return read_pc_name(files.name, "Computer");
    // Only the marker's existence decides, so the words are turned round: a notifications-off file
    // that exists reads as "off", a missing one as "on".
    if (file == "notifications-off") return marker_exists(files.notifications_off) ? "off" : "on";
    if (file == "telemetry-off") return marker_exists(files.telemetry_off) ? "off" : "on";
    if (file == "automatic-updates-off") return marker_exists(files.automatic_updates_off) ? "off" : "on";
    if (file == "network-asked") return marker_exists(files.network_asked) ? "done" : "not done";
    // Catches a row whose file has no branch above. ADD_FAILURE does not leave the function, so an
    // empty text is still returned and the row is marked as failed whatever it expects.
    ADD_FAILURE() << "no reader for " << file;
    return {};
}

class SettingFileTest : public ::testing::TestWithParam<SettingCase> {
protected:
    // The language choice outlives the temporary folder, so a row that loaded "es" would leak into
    // later tests. Loading a path that does not exist puts it back to the default, the same way as
    // the language_absent row. TearDown runs before folder_ is destroyed, so the path is still
    // valid to build.
    void TearDown() override { load_language_choice(folder_ / "no-language-file"); }
    test::TempFolder folder_;
};

// The file is written under the literal name from the row but read through the path that
// settings_files gives. If the two names drift apart, the reader sees no file and the rows that
// expect something other than the default fail.
TEST_P(SettingFileTest, ReadsTheValueOrTheDefault) {
    const auto& c = GetParam();
    const SettingsFiles files = settings_files(folder_.path());
    lay_out(folder_.path() / c.file, c.layout);
    EXPECT_EQ(read_as_setup_does(files, c.file), c.expected);
}

// Kept as std::string so that the rows can join them to literals with +, which two plain literals
// do not allow.
const std::string nbsp = "\u00a0";
const std::string ideographic_space = "\u3000";

// The name rows fix the order of the steps. 63 letters y plus "  tail" are cut to 64 characters,
// which leaves one space at the end, and trimming after the cut gives 63. Control characters are
// dropped one by one, so "\x1b[2J" loses only its escape byte and "[2J" stays. Values other than
// names are matched exactly after trimming: "Hidden" and "EN" fall back to the default. Malformed
// UTF-8 discards the whole value, not just the bad byte.
INSTANTIATE_TEST_SUITE_P(
    EveryFile, SettingFileTest,
    ::testing::Values(
        SettingCase{"language_absent", "language", absent(), "system"},
        SettingCase{"language_code", "language", text("es"), "es"},
        SettingCase{"language_code_with_blanks", "language", text("  ja\r\n"), "ja"},
        SettingCase{"language_system", "language", text("system"), "system"},
        SettingCase{"language_upper_case", "language", text("EN"), "system"},
        SettingCase{"language_unsupported", "language", text("de"), "system"},
        SettingCase{"language_folder", "language", folder(), "system"},
        SettingCase{"place_absent", "place", absent(), "tray"},
        SettingCase{"place_hidden", "place", text("hidden"), "hidden"},
        SettingCase{"place_hidden_with_line_break", "place", text(" hidden\n"), "hidden"},
        SettingCase{"place_hidden_with_unicode_blanks", "place", text(nbsp + "hidden" + ideographic_space), "hidden"},
        SettingCase{"place_capital", "place", text("Hidden"), "tray"},
        SettingCase{"place_both", "place", text("both"), "tray"},
        SettingCase{"place_tray", "place", text("tray"), "tray"},
        SettingCase{"place_not_utf8", "place", text("hidden\xff"), "tray"},
        SettingCase{"place_folder", "place", folder(), "tray"},
        SettingCase{"name_absent", "name", absent(), "Computer"},
        SettingCase{"name_empty", "name", text(""), "Computer"},
        SettingCase{"name_blank", "name", text(" \t\n"), "Computer"},
        SettingCase{"name_trimmed", "name", text("  Desk PC \n"), "Desk PC"},
        SettingCase{"name_unicode", "name", text(nbsp + "B\u00fcro" + nbsp), "B\u00fcro"},
        SettingCase{"name_not_utf8", "name", text("Desk\xc3"), "Computer"},
        SettingCase{"name_control_characters", "name", text("Desk\x01\x1b[2J PC\x7f\u0085"), "Desk[2J PC"},
        SettingCase{"name_only_control_characters", "name", text("\x01\x02\x1b"), "Computer"},
        SettingCase{"name_cut_to_64_characters", "name", text(std::string(70000, 'x')), std::string(64, 'x')},
        SettingCase{"name_cut_then_trimmed", "name", text(std::string(63, 'y') + "  tail"), std::string(63, 'y')},
        SettingCase{"name_folder", "name", folder(), "Computer"},
        SettingCase{"notifications_absent", "notifications-off", absent(), "on"},
        SettingCase{"notifications_marker", "notifications-off", text("1"), "off"},
        SettingCase{"notifications_empty_marker", "notifications-off", text(""), "off"},
        SettingCase{"notifications_folder_marker", "notifications-off", folder(), "off"},
        SettingCase{"telemetry_absent", "telemetry-off", absent(), "on"},
        SettingCase{"telemetry_marker", "telemetry-off", text("1"), "off"},
        SettingCase{"updates_absent", "automatic-updates-off", absent(), "on"},
        SettingCase{"updates_empty_marker", "automatic-updates-off", text(""), "off"},
        SettingCase{"network_asked_absent", "network-asked", absent(), "not done"},
        SettingCase{"network_asked_marker", "network-asked", text("1"), "done"}),
    [](const auto& info) { return info.param.name; });

// --- telemetry-id ---------------------------------------------------------------------------

struct TelemetryIdCase {
    std::string name;
    Layout layout;
    bool kept;  // the stored id is used; otherwise a new one is made and written
};

class TelemetryIdTest : public ::testing::TestWithParam<TelemetryIdCase> {
protected:
    test::TempFolder folder_;
};

// std::string can repeat only a single char by itself; this repeats a unit of several bytes, such
// as a two-byte letter 16 times for 32 bytes.
std::string repeat(std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

// Exactly 32 characters, so the rows can derive the nearest wrong lengths from it: substr(1) gives
// 31 and adding "0" gives 33.
const std::string hex32 = "0123456789abcdef0123456789abcdef";
// Equals no row's content, so finding it as the result or in the file proves that the stored id
// was replaced.
const std::string new_id = "ffffffffffffffffffffffffffffffff";

TEST_P(TelemetryIdTest, KeepsExactly32BytesAndReplacesEverythingElse) {
    const auto& c = GetParam();
    const fs::path file = folder_ / "telemetry-id";
    lay_out(file, c.layout);
    // Counts the calls of the generator. A kept id must not ask for a new one, and a replaced id
    // must ask exactly once, or the id returned and the id written could differ.
    int made = 0;
    const std::string id = load_telemetry_id(file, [&] {
        ++made;
        return new_id;
    });
    if (c.kept) {
        // The id is the trimmed content, but the file keeps its own bytes: for hex32 plus a line
        // break, the id has 32 bytes and the file still has 33.
        EXPECT_EQ(id, std::string(trim_white_space(c.layout.content)));
        EXPECT_EQ(made, 0);
        EXPECT_EQ(read_bytes(file), c.layout.content) << "a kept id leaves the file as it was";
    } else {
        EXPECT_EQ(id, new_id);
        EXPECT_EQ(made, 1);
        // Nothing can be written over a folder, so that row checks only that the caller still gets
        // a usable new id. In the other rows the new id must be the whole content, with no rest of
        // the old one.
        if (c.layout.kind != Layout::folder) {
            EXPECT_EQ(read_bytes(file), new_id);
        }
    }
}

// The length is counted in bytes after trimming, and the bytes need not be hex digits. Sixteen
// two-byte letters make 32 bytes and are kept. 31 letters a plus "\xff" also make 32 bytes, but
// are not valid UTF-8 and are replaced.
INSTANTIATE_TEST_SUITE_P(
    Forms, TelemetryIdTest,
    ::testing::Values(TelemetryIdCase{"absent", absent(), false},
                      TelemetryIdCase{"hex", text(hex32), true},
                      TelemetryIdCase{"hex_with_line_break", text(hex32 + "\n"), true},
                      TelemetryIdCase{"any_32_ascii", text("ZZZZ-not-hex-at-all-but-32-long!"), true},
                      TelemetryIdCase{"32_bytes_of_two_byte_letters", text(repeat("\u00e9", 16)), true},
                      TelemetryIdCase{"31_characters", text(hex32.substr(1)), false},
                      TelemetryIdCase{"33_characters", text(hex32 + "0"), false},
                      TelemetryIdCase{"empty", text(""), false},
                      TelemetryIdCase{"not_utf8", text(std::string(31, 'a') + "\xff"), false},
                      TelemetryIdCase{"folder_cannot_be_written", folder(), false}),
    [](const auto& info) { return info.param.name; });

TEST(TelemetryId, NewIdsAre32LowerCaseHexDigitsAndDiffer) {
    const std::string first = new_telemetry_id();
    EXPECT_EQ(first.size(), 32u);
    // npos means that no character lies outside the set, so an upper-case digit would fail here
    // too.
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first, new_telemetry_id());
}

// --- warning.png ----------------------------------------------------------------------------

TEST(WarningImage, IsA192PixelRgbaPng) {
    const std::string_view png = warning_image_png();
    // Fatal on purpose, since the reads below index up to byte 25. 33 is the 8-byte signature plus
    // the whole IHDR chunk: 4 length, 4 type, 13 data and 4 checksum bytes. A real image must have
    // more after it.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // PNG stores numbers with the high byte first. Each char goes through uint8_t because char may
    // be signed: the low byte of 192 is 0xC0, which would otherwise widen to a negative number and
    // set all the upper bits.
    const auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    // IHDR data starts at 16, after the signature, the chunk length and the chunk type. Width
    // fills bytes 16 to 19 and height 20 to 23.
    EXPECT_EQ(be32(16), 192u);
    EXPECT_EQ(be32(20), 192u);
    EXPECT_EQ(png[24], 8) << "8 bits per channel";
    EXPECT_EQ(png[25], 6) << "RGBA";
}

TEST(WarningImage, IsWrittenAgainOverAnEarlierFile) {
    test::TempFolder folder;
    const fs::path file = folder / "warning.png";
    std::ofstream(file) << "an older picture that is longer than nothing";
    EXPECT_EQ(write_warning_image(file), file);
    EXPECT_EQ(read_bytes(file), warning_image_png());
}

TEST(WarningImage, AFailedWriteGivesNoImage) {
    test::TempFolder folder;
    const fs::path file = folder / "warning.png";
    // A folder in the file's place makes the write fail. The second call below fails for another
    // reason: the parent folder is missing, and the write does not create it.
    fs::create_directory(file);
    EXPECT_EQ(write_warning_image(file), std::nullopt);
    EXPECT_EQ(write_warning_image(folder / "missing" / "warning.png"), std::nullopt);
}

// --- the folder and the files' paths ---------------------------------------------------------

TEST(SettingsFiles, NamesEveryFileInTheFolder) {
    // Only paths are compared, so this folder need not exist. The names are spelled out here
    // because a changed name would leave settings already on a user's disk unread.
    const SettingsFiles files = settings_files("/data/app.mirevo.desktop");
    const fs::path folder = "/data/app.mirevo.desktop";
    EXPECT_EQ(files.folder, folder);
    EXPECT_EQ(files.language, folder / "language");
    EXPECT_EQ(files.place, folder / "place");
    EXPECT_EQ(files.name, folder / "name");
    EXPECT_EQ(files.network_asked, folder / "network-asked");
    EXPECT_EQ(files.notifications_off, folder / "notifications-off");
    EXPECT_EQ(files.telemetry_off, folder / "telemetry-off");
    EXPECT_EQ(files.telemetry_id, folder / "telemetry-id");
    EXPECT_EQ(files.automatic_updates_off, folder / "automatic-updates-off");
    EXPECT_EQ(files.warning_image, folder / "warning.png");
    EXPECT_EQ(files.phones, folder / "phones.bin");
    EXPECT_EQ(files.identity, folder / "identity.bin");
}

struct FolderCase {
    std::string name;
    // An unset variable is nullopt and a variable set to nothing is "". The table has both, and
    // both must lead to the home folder.
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::optional<std::string> expected;  // none: an error
};

class AppDataFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(AppDataFolderTest, FollowsTheXdgRules) {
    const auto& c = GetParam();
    const auto folder = app_data_folder(c.xdg_data_home, c.home);
    if (c.expected) {
        ASSERT_TRUE(folder.has_value()) << folder.error();
        EXPECT_EQ(*folder, fs::path(*c.expected));
    } else {
        EXPECT_FALSE(folder.has_value());
    }
}

// XDG_DATA_HOME counts only when it is an absolute path; unset, empty or relative, it gives way to
// .local/share under the home folder. A relative home leaves nothing to fall back on, so the
// result is an error and not a path that depends on the working directory.
INSTANTIATE_TEST_SUITE_P(
    Environments, AppDataFolderTest,
    ::testing::Values(FolderCase{"xdg_set", "/x/data", "/home/u", "/x/data/app.mirevo.desktop"},
                      FolderCase{"xdg_unset", std::nullopt, "/home/u", "/home/u/.local/share/app.mirevo.desktop"},
                      FolderCase{"xdg_empty", "", "/home/u", "/home/u/.local/share/app.mirevo.desktop"},
                      FolderCase{"xdg_relative", "data", "/home/u", "/home/u/.local/share/app.mirevo.desktop"},
                      FolderCase{"nothing", std::nullopt, std::nullopt, std::nullopt},
                      FolderCase{"home_relative", std::nullopt, "home/u", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(AppDataFolder, IsCreatedWithItsParentsAndMayExistAlready) {
    test::TempFolder base;
    const fs::path folder = base / "a/b/app.mirevo.desktop";
    ASSERT_TRUE(create_app_data_folder(folder).has_value());
    EXPECT_TRUE(fs::is_directory(folder));
    // The mask keeps the nine read, write and execute bits. The result must be 0700: full access
    // for the owner, none for group and others.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(create_app_data_folder(folder).has_value());
}

TEST(AppDataFolder, AFileInTheWayIsAnOsError) {
    test::TempFolder base;
    std::ofstream(base / "a") << "x";
    // First the file stands where the folder itself should be, then where its parent should be.
    // The two may fail with different system codes, so only the common part of the message is
    // checked.
    for (const fs::path& folder : {base / "a", base / "a/app.mirevo.desktop"}) {
        const auto created = create_app_data_folder(folder);
        ASSERT_FALSE(created.has_value()) << folder;
        EXPECT_NE(created.error().find("(os error "), std::string::npos) << created.error();
    }
}

// --- markers, existence tests, writing and removing -----------------------------------------

TEST(PathExists, TellsAbsentFromPresentAndFailsWhenItCannotTell) {
    test::TempFolder base;
    const SettingsFiles files = settings_files(base.path());
    std::ofstream(files.identity) << "sealed";
    std::ofstream(base / "file") << "x";
    EXPECT_EQ(path_exists(files.identity), true);
    EXPECT_EQ(path_exists(files.phones), false);
    // The path runs through a regular file, which POSIX systems report as ENOTDIR, number 20. That
    // must come back as an error and not as false, so that a caller does not take "cannot tell"
    // for "absent".
    const auto through_a_file = path_exists(base / "file" / std::string(identity_file_name));
    ASSERT_FALSE(through_a_file.has_value());
    EXPECT_NE(through_a_file.error().find("(os error 20)"), std::string::npos) << through_a_file.error();
}

TEST(SettingWrites, ReplaceTheWholeFile) {
    test::TempFolder base;
    const fs::path file = base / "name";
    std::ofstream(file) << "a much longer earlier name";
    // The new text is shorter than the old one on purpose: a write that did not truncate would
    // leave the tail of the earlier name behind.
    ASSERT_TRUE(write_setting(file, "PC").has_value());
    EXPECT_EQ(read_bytes(file), "PC");
    const auto failed = write_setting(base / "missing" / "name", "PC");
    ASSERT_FALSE(failed.has_value());
    // 2 is ENOENT: the parent folder is missing, and write_setting reports that without creating
    // it.
    EXPECT_NE(failed.error().find("(os error 2)"), std::string::npos) << failed.error();
}

TEST(SettingRemovals, AFileAlreadyGoneCountsAsRemoved) {
    test::TempFolder base;
    const fs::path marker = base / "notifications-off";
    std::ofstream(marker) << "1";
    EXPECT_TRUE(remove_setting(marker).has_value());
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(remove_setting(marker).has_value());
    // The folder is empty, so std::filesystem::remove would delete it and report success.
    // remove_setting must refuse it.
    fs::create_directory(marker);
    EXPECT_FALSE(remove_setting(marker).has_value()) << "a folder is not a settings file";
}

// --- trimming ---------------------------------------------------------------------------------

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"a b", "a b"},
        {"\u0085\u00a0x\u2028\u2029", "x"},
        {"\u2000\u200ax\u202f\u205f\u3000", "x"},
        {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
        {" \u00e9 ", "\u00e9"},
        {"\xe3\x80", "\xe3\x80"},  // a cut sequence is kept, not read past
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mirevo
