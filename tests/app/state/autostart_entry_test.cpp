// The XDG autostart entry on disk: its path, its Desktop Entry text, reading it back as the
// desktop does, and the switch working end to end over a real file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/state/autostart.hpp"
#include "platform/autostart.hpp"
#include "platform/linux/desktop_entry.hpp"
#include "tests/app/state/named_case.hpp"
#include "tests/support/temp_folder.hpp"

#ifdef MIREVO_TEST_HAVE_GIO
#include <glib.h>
#endif

namespace mirevo {
namespace {

namespace fs = std::filesystem;
using platform::AutostartEntry;
using test::PrintTo;

// Binary mode keeps line ends as they are on disk, so comparisons are byte for byte. A file that
// cannot be opened reads as an empty string.
std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AutostartEntryPath, FollowsTheXdgRules) {
    using platform::autostart_entry_path;
    EXPECT_EQ(autostart_entry_path("/x/config", "/home/u"), fs::path("/x/config/autostart/Mirevo.desktop"));
    EXPECT_EQ(autostart_entry_path(std::nullopt, "/home/u"), fs::path("/home/u/.config/autostart/Mirevo.desktop"));
    // An empty config folder counts as unset, and so does the relative "rel" below. Both fall back
    // to .config in the home folder.
    EXPECT_EQ(autostart_entry_path("", "/home/u"), fs::path("/home/u/.config/autostart/Mirevo.desktop"));
    EXPECT_EQ(autostart_entry_path("rel", "/home/u"), fs::path("/home/u/.config/autostart/Mirevo.desktop"));
    EXPECT_FALSE(autostart_entry_path(std::nullopt, std::nullopt).has_value());
    // A relative home is refused as well. With no absolute folder to build on there is no path at
    // all, rather than one that depends on the working folder.
    EXPECT_FALSE(autostart_entry_path("rel", "home").has_value());
}

struct ParseCase {
    std::string name;
    std::string text;
    // Holds the Exec text, if there is one, and whether the entry is switched off.
    AutostartEntry entry;
};

class ParseEntryTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseEntryTest, ReadsExecAndTheSwitchedOffKeysOfItsGroup) {
    EXPECT_EQ(platform::parse_autostart_entry(GetParam().text), GetParam().entry);
}

// Two keys can switch an entry off: Hidden=true, or X-GNOME-Autostart-enabled=false. For booleans
// "1" counts as true, while "yes" is no boolean and changes nothing. Only the string escapes of
// the file format are undone here: in string_escapes the two backslashes before the inner quote
// become one, \s a blank and \t a tab, while the quotes around the argument stay for whoever
// splits the command line.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseEntryTest,
    ::testing::Values(
        ParseCase{"plain", "[Desktop Entry]\nType=Application\nExec=/m --hidden\n", {"/m --hidden", false}},
        ParseCase{"blanks_around_equals", "[Desktop Entry]\nExec  =  /m\n", {"/m", false}},
        ParseCase{"crlf", "[Desktop Entry]\r\nExec=/m\r\nHidden=true\r\n", {"/m", true}},
        ParseCase{"string_escapes", "[Desktop Entry]\nExec=\"/a\\\\\"b\\s\" x\\ty\n", {"\"/a\\\"b \" x\ty", false}},
        ParseCase{"hidden", "[Desktop Entry]\nExec=/m\nHidden=true\n", {"/m", true}},
        ParseCase{"hidden_false", "[Desktop Entry]\nExec=/m\nHidden=false\n", {"/m", false}},
        ParseCase{"gnome_disabled", "[Desktop Entry]\nExec=/m\nX-GNOME-Autostart-enabled=false\n", {"/m", true}},
        ParseCase{"gnome_enabled", "[Desktop Entry]\nExec=/m\nX-GNOME-Autostart-enabled=true\n", {"/m", false}},
        ParseCase{"boolean_digits", "[Desktop Entry]\nExec=/m\nHidden=1\n", {"/m", true}},
        ParseCase{"not_a_boolean", "[Desktop Entry]\nExec=/m\nHidden=yes\n", {"/m", false}},
        ParseCase{"later_key_wins", "[Desktop Entry]\nExec=/a\nExec=/b\nHidden=true\nHidden=false\n", {"/b", false}},
        ParseCase{"localised_key_ignored", "[Desktop Entry]\nExec[de]=/de\nExec=/m\n", {"/m", false}},
        ParseCase{"other_group_ignored",
                  "[Desktop Entry]\nExec=/m\n[Desktop Action x]\nExec=/other\nHidden=true\n", {"/m", false}},
        ParseCase{"comment_ignored", "# Exec=/c\n[Desktop Entry]\n#Hidden=true\nExec=/m\n", {"/m", false}},
        ParseCase{"no_exec", "[Desktop Entry]\nType=Application\n", {std::nullopt, false}},
        ParseCase{"no_group", "Exec=/m\n", {std::nullopt, false}},
        ParseCase{"empty", "", {std::nullopt, false}}),
    [](const auto& info) { return info.param.name; });

// Repeated Exec lines shrink to one, and a last line without a line end gains one. When the group
// has no Exec, the new line goes at the end of that group, before the next group's header, so an
// action's own Exec is untouched. Exec[de] does not count as Exec. Text without the group is
// replaced by a whole new entry.
TEST(WithExec, ChangesOnlyTheExecLineOfTheGroup) {
    const struct {
        std::string before;
        std::string after;
    } cases[] = {
        {"[Desktop Entry]\nName=Mirevo\nExec=/old\nHidden=true\n# note\n",
         "[Desktop Entry]\nName=Mirevo\nExec=/new\nHidden=true\n# note\n"},
        {"[Desktop Entry]\nExec=/old\nExec=/older\nX-GNOME-Autostart-enabled=false",
         "[Desktop Entry]\nExec=/new\nX-GNOME-Autostart-enabled=false\n"},
        {"[Desktop Entry]\nName=Mirevo\n[Desktop Action a]\nExec=/action\n",
         "[Desktop Entry]\nName=Mirevo\nExec=/new\n[Desktop Action a]\nExec=/action\n"},
        {"[Desktop Entry]\nExec[de]=/de\n", "[Desktop Entry]\nExec[de]=/de\nExec=/new\n"},
        {"garbage without a group\n", platform::new_autostart_entry("/new")},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::with_exec(c.before, "/new"), c.after) << c.before;
}

TEST(DesktopStrings, EscapeAndUnescapeAreInverse) {
    for (const std::string value : {"plain", " leading blank", "a\\b", "line\nbreak\ttab\rcr", "\"q\" \\$x %%"}) {
        const std::string escaped = platform::escape_desktop_string(value);
        // A raw line break would end the key's line early and cut the value short.
        EXPECT_EQ(escaped.find('\n'), std::string::npos) << value;
        // Blanks after the equals sign are dropped on reading, so a leading blank has to be
        // written as an escape to survive.
        EXPECT_NE(escaped.front(), ' ') << value;
        EXPECT_EQ(platform::unescape_desktop_string(escaped), value);
    }
}

// The real entry in a temporary config folder.
class XdgEntryFixture : public ::testing::Test {
protected:
    // The fixture does not make the folders above this path. Tests that place something there
    // create them first.
    fs::path file() const { return folder_ / "config/autostart/Mirevo.desktop"; }
    // Always takes the unpackaged route over a real file. The program path is handed on as given,
    // and no program is created there. The lambda copies the string, because callers pass
    // temporaries that are gone before the Autostart is used.
    Autostart autostart_for(const std::string& program) {
        return Autostart(AutostartServices{
            .entry = platform::xdg_autostart_entry(file()),
            .task = platform::unpackaged_startup_task(),
            .packaged = [] { return false; },
            .program_path = [program]() -> std::expected<fs::path, std::string> { return fs::path(program); },
        });
    }
    test::TempFolder folder_;
};

TEST_F(XdgEntryFixture, OnCreatesTheFolderAndTheEntryAndOffRemovesIt) {
    const Autostart autostart = autostart_for("/opt/Mirevo/mirevo-desktop");
    EXPECT_FALSE(autostart.enabled());
    ASSERT_EQ(autostart.apply(true), (std::expected<void, std::string>{}));
    EXPECT_TRUE(autostart.enabled());
    // The path is quoted even though it has no blanks in it.
    EXPECT_EQ(read_bytes(file()),
              "[Desktop Entry]\nType=Application\nName=Mirevo\nExec=\"/opt/Mirevo/mirevo-desktop\" --hidden\n"
              "Terminal=false\n");
    // The mode is 0644: the owner may write and everyone may read. The mask leaves the set-id and
    // sticky bits out of the comparison.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    ASSERT_EQ(autostart.apply(false), (std::expected<void, std::string>{}));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(autostart.apply(false), (std::expected<void, std::string>{})) << "no entry: success";
    // No temporary file is left beside it.
    EXPECT_TRUE(fs::is_empty(file().parent_path()));
}

TEST_F(XdgEntryFixture, ASwitchedOffEntryIsNotRewrittenByOn) {
    fs::create_directories(file().parent_path());
    const std::string text = "[Desktop Entry]\nType=Application\nExec=/old/mirevo\nX-GNOME-Autostart-enabled=false\n";
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // anything reads it.
    std::ofstream(file()) << text;
    const Autostart autostart = autostart_for("/opt/m");
    // The switched-off key is the user's choice. Turning on answers with a hint and leaves every
    // byte alone, even the Exec that names another program.
    EXPECT_EQ(autostart.apply(true), std::unexpected(std::string("Allow Mirevo in Settings under Apps \u2192 Startup.")));
    EXPECT_EQ(read_bytes(file()), text);
    EXPECT_FALSE(autostart.enabled());
}

TEST_F(XdgEntryFixture, TheRepairKeepsTheUsersOtherLines) {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << "[Desktop Entry]\nName=Mirevo\nExec=/opt/m --hidden\nHidden=true\n";
    // This is not a first run, so only the repair applies. The Exec is this program's own command
    // line without quotes, and it gains them while Hidden=true stays in force.
    autostart_for("/opt/m").run_start_steps(false);
    EXPECT_EQ(read_bytes(file()), "[Desktop Entry]\nName=Mirevo\nExec=\"/opt/m\" --hidden\nHidden=true\n");
}

TEST_F(XdgEntryFixture, AnEntryThatCannotBeReadIsAnErrorForOffAndStays) {
    // A folder where the entry belongs: it exists, and reading it fails.
    fs::create_directories(file());
    const Autostart autostart = autostart_for("/opt/m");
    const auto off = autostart.apply(false);
    ASSERT_FALSE(off.has_value());
    // 21 is EISDIR on Linux, what reading a folder as a file gives. The system's reason has to
    // reach the caller.
    EXPECT_NE(off.error().find("(os error 21)"), std::string::npos) << off.error();
    // Deleting an empty folder could well succeed, so its survival shows that off stopped at the
    // failed read.
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_FALSE(autostart.apply(true).has_value());
    EXPECT_FALSE(autostart.enabled());
}

TEST_F(XdgEntryFixture, AnAutostartFolderThatIsAFileMeansNoEntry) {
    fs::create_directories(file().parent_path().parent_path());
    // With a plain file as the parent, nothing can exist below it. That counts as no entry, so off
    // succeeds, unlike the unreadable entry in the test above.
    std::ofstream(file().parent_path()) << "not a folder";
    const Autostart autostart = autostart_for("/opt/m");
    EXPECT_FALSE(autostart.enabled());
    EXPECT_EQ(autostart.apply(false), (std::expected<void, std::string>{}));
    EXPECT_FALSE(autostart.apply(true).has_value()) << "the folder cannot be made";
}

#ifdef MIREVO_TEST_HAVE_GIO
// What a desktop's autostart runs: GLib's key-file reader, its shell-style argument split, and
// "%%" expanded to "%" as a launcher does.
std::vector<std::string> argv_as_the_desktop_reads(const fs::path& file) {
    GKeyFile* keys = g_key_file_new();
    GError* error = nullptr;
    std::vector<std::string> argv;
    // Each step runs only if the one before it succeeded, so at most one of them sets the error,
    // which GLib expects to be null on entry.
    if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, &error)) {
        // This undoes the key file's string escapes. The shell-style split that follows undoes the
        // quoting inside the Exec value.
        gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", &error);
        gint count = 0;
        gchar** parts = nullptr;
        if (exec != nullptr && g_shell_parse_argv(exec, &count, &parts, &error)) {
            for (gint i = 0; i < count; ++i) {
                std::string arg = parts[i];
                // One sign of the pair is erased and the search moves past the one that is left,
                // so "%%%%" becomes "%%" and not "%".
                for (std::size_t at = 0; (at = arg.find("%%", at)) != std::string::npos; ++at) arg.erase(at, 1);
                argv.push_back(arg);
            }
            g_strfreev(parts);
        }
        g_free(exec);
    }
    // A reader error fails the test here with GLib's own message, and the caller then compares
    // against an empty list.
    if (error != nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    g_key_file_free(keys);
    return argv;
}

TEST_F(XdgEntryFixture, TheDesktopStartsExactlyThisProgramWithHidden) {
    // These paths hold characters that are special in one layer or another: blanks, quotes, $,
    // backquotes, backslashes and percent signs. A backslash is doubled by the Exec quoting and
    // again by the string escaping, and must come back as one. Each pass also overwrites the entry
    // of the pass before.
    for (const std::string program :
         {"/opt/Mirevo/mirevo-desktop", "/home/a b/M\u00f6 \"x\"/mirevo", "/p/$HOME/`id`/a\\b/100%/m"}) {
        ASSERT_EQ(autostart_for(program).apply(true), (std::expected<void, std::string>{})) << program;
        EXPECT_EQ(argv_as_the_desktop_reads(file()), (std::vector<std::string>{program, "--hidden"}));
    }
}
#endif

}  // namespace
}  // namespace mirevo
