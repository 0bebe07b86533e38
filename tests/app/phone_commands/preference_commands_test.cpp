// The preference, language, link and window commands, and the connection check command.
#include <gtest/gtest.h>

#include <map>

#include "app/commands/preference_commands.hpp"
#include "app/text/catalogue.hpp"
#include "app/text/language.hpp"
#include "platform/fake/fake_uri_launcher.hpp"
#include "tests/app/phone_commands/desktop_fixture.hpp"

namespace mirevo::test {
namespace {

// Calls the preference commands on top of fakes and compares the reply with what the call left
// behind: files under app_->files and entries in the event, shell, launcher and telemetry
// recorders. SetUp builds commands_ from the fixture's services, then a test arranges state, makes
// its call and reads the recorders. Taking from the event recorder empties it, so a second look in
// the same test sees just the later call. The parameterised fixtures run one body over a table of
// rows, and the language fixture also loads and resets the language choice.
class PreferenceCommandsTest : public DesktopFixture {
protected:
    // The base fixture goes first because make_commands passes on what services() returns.
    void SetUp() override {
        DesktopFixture::SetUp();
        make_commands();
    }

    // Kept apart from SetUp because a test that calls start() afterwards has to build the commands
    // a second time.
    void make_commands() {
        // The firewall sources say "not packaged" and fail to name the program; with them the
        // connection check below expects "firewall":"unknown".
        commands_ = std::make_unique<DesktopPreferenceCommands>(
            services(), PreferenceCommandOptions{
                            .launcher = launcher_,
                            .hosts = LinkHosts{.site = "site.test", .feedback = "ideas.test"},
                            .firewall = FirewallSources{.packaged = [] { return false; },
                                                        .program_path = [] {
                                                            return std::expected<std::filesystem::path, std::string>(
                                                                std::unexpected("unknown"));
                                                        }},
                            .install_kind = [this] { return install_kind_; },
                            .desktop_name = {},
                        });
    }

    // Makes the path a folder holding a folder "inside". Opening it as a file to write fails, and
    // so does a plain remove, since the folder is not empty; both directions of a setting can thus
    // be made to fail without touching permissions.
    void block_file(const std::filesystem::path& path) { std::filesystem::create_directories(path / "inside"); }

    // Shared with the commands, so a test can read opened() or switch on a refusal after they are
    // built.
    std::shared_ptr<platform::FakeUriLauncher> launcher_ = std::make_shared<platform::FakeUriLauncher>();
    // Read through a lambda that captures this, so assigning a new kind takes effect on commands
    // that already exist. The lambda needs the fixture to outlive its use.
    std::string install_kind_ = std::string(install_kind_stand_in);
    // Declared after install_kind_, so it is destroyed first and its install_kind lambda never
    // outlives the string.
    std::unique_ptr<DesktopPreferenceCommands> commands_;
};

// --- notices and marker files ---------------------------------------------------------

TEST_F(PreferenceCommandsTest, DismissNoticeClearsItAndAnnounces) {
    set_notice(*app_, "pairing_closed");
    ASSERT_TRUE(commands_->dismiss_notice().has_value());
    EXPECT_FALSE(notice_kind().has_value());
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
}

enum class Marker { notifications, telemetry };

struct MarkerCase {
    const char* name;
    Marker marker;
    // Stays false in the blocked rows: there block_file creates the path itself.
    bool exists_before;
    // The new value of the setting, which runs opposite to the file: on removes the marker, off
    // writes it.
    bool on;
    bool blocked;  // the path is a folder with content: neither written nor removed
    bool ok;
    // A folder counts as existing too, so the blocked rows expect true after a failed call.
    bool exists_after;
};
// GoogleTest finds this overload by the argument's namespace and prints the row's name in place of
// a byte dump.
void PrintTo(const MarkerCase& c, std::ostream* out) { *out << c.name; }

class MarkerTest : public PreferenceCommandsTest, public ::testing::WithParamInterface<MarkerCase> {
protected:
    const std::filesystem::path& path(Marker marker) const {
        return marker == Marker::notifications ? app_->files.notifications_off : app_->files.telemetry_off;
    }
    CommandReply call(Marker marker, bool on) {
        return marker == Marker::notifications ? commands_->set_notifications(on) : commands_->set_telemetry(on);
    }
};

// An absent marker means the setting is on. NotificationsOnRemovesIt reads: file there before,
// switched on, not blocked, succeeds, file gone. NotificationsOffFails reads: no file before,
// switched off, path blocked, fails, and the blocking folder is still there.
const MarkerCase marker_cases[] = {
    {"NotificationsOffWritesTheMarker", Marker::notifications, false, false, false, true, true},
    {"NotificationsOnRemovesIt", Marker::notifications, true, true, false, true, false},
    {"NotificationsOnWithoutMarker", Marker::notifications, false, true, false, true, false},
    {"NotificationsOffFails", Marker::notifications, false, false, true, false, true},
    {"NotificationsOnFails", Marker::notifications, false, true, true, false, true},
    {"TelemetryOffWritesTheMarker", Marker::telemetry, false, false, false, true, true},
    {"TelemetryOnRemovesIt", Marker::telemetry, true, true, false, true, false},
    {"TelemetryOffFails", Marker::telemetry, false, false, true, false, true},
};

// Ties the event to the outcome on disk: one "changed" when the file was written or removed, and
// no event when the system refused.
TEST_P(MarkerTest, FileThenEvent) {
    const MarkerCase& c = GetParam();
    if (c.exists_before) {
        ASSERT_TRUE(write_setting(path(c.marker), "1").has_value());
    }
    // No row sets both exists_before and blocked; with a marker file already at the path,
    // create_directories would throw.
    if (c.blocked) block_file(path(c.marker));
    const CommandReply reply = call(c.marker, c.on);
    EXPECT_EQ(reply.has_value(), c.ok);
    EXPECT_EQ(std::filesystem::exists(path(c.marker)), c.exists_after);
    if (c.ok) {
        if (c.exists_after) {
            // These two markers hold "1", while the one for automatic updates further down is
            // empty.
            EXPECT_EQ(read_file(path(c.marker)), "1");
        }
        EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
    } else {
        // Matches the start of the system's suffix and leaves out the number, which depends on the
        // error and the platform.
        EXPECT_NE(reply.error().find("(os error "), std::string::npos) << reply.error();
        EXPECT_TRUE(events_->take().empty());
    }
}

// The row names become part of the test names, so they must be unique and hold no blanks or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Markers, MarkerTest, ::testing::ValuesIn(marker_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// By the second call there is surely no marker left to remove, and that still counts as success.
TEST_F(PreferenceCommandsTest, NotificationsOnTwiceSucceedsBothTimes) {
    EXPECT_TRUE(commands_->set_notifications(true).has_value());
    EXPECT_TRUE(commands_->set_notifications(true).has_value());
}

TEST_F(PreferenceCommandsTest, UpdateChecksOutsideTheDirectInstallAreRefused) {
    for (const bool enabled : {true, false}) {
        const CommandReply reply = commands_->set_update_checks(enabled);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), translate("error.update.channel"));
    }
    EXPECT_FALSE(std::filesystem::exists(app_->files.automatic_updates_off));
}

TEST_F(PreferenceCommandsTest, UpdateChecksOnADirectInstallSwitchTheEmptyMarker) {
    // Set after SetUp built the commands; they ask for the kind when called, so no rebuild is
    // needed.
    install_kind_ = "direct";
    ASSERT_TRUE(commands_->set_update_checks(false).has_value());
    ASSERT_TRUE(std::filesystem::exists(app_->files.automatic_updates_off));
    EXPECT_EQ(read_file(app_->files.automatic_updates_off), "");
    ASSERT_TRUE(commands_->set_update_checks(true).has_value());
    EXPECT_FALSE(std::filesystem::exists(app_->files.automatic_updates_off));
    // Unlike notifications and telemetry, this switch announces nothing, in either direction.
    EXPECT_TRUE(events_->take().empty());
}

TEST_F(PreferenceCommandsTest, AutostartAnnouncesOnlyWhatWorked) {
    ASSERT_TRUE(commands_->set_autostart(false).has_value());
    EXPECT_FALSE(autostart_entry_->entry().has_value());
    // Also empties the recorder, so the check at the end speaks for the failing call alone.
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
    autostart_entry_->set_remove_error("Permission denied (os error 13)");
    // The first call ran without an entry; this one gives the removal something to fail on.
    autostart_entry_->set_entry(platform::AutostartEntry{.exec = "x", .switched_off = false});
    const CommandReply reply = commands_->set_autostart(false);
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(events_->take().empty());
}

// --- language --------------------------------------------------------------------------

class LanguageCommandsTest : public PreferenceCommandsTest {
protected:
    // The file path comes from app_, so the choice can be loaded only after the base SetUp.
    void SetUp() override {
        PreferenceCommandsTest::SetUp();
        load_language_choice(app_->files.language);
    }
    // The choice is reached through free functions and not through the fixture, so it outlives a
    // test. Without this reset a test that chose "ja" would hand Japanese texts to the next one in
    // the same process.
    void TearDown() override { (void)store_language_choice("system"); }
};

TEST_F(LanguageCommandsTest, UnknownCodesAreRefusedAsTheyCame) {
    // Codes are neither trimmed nor folded to lower case: "EN" and " en" fail although "en" is a
    // language. The empty choice is refused too, and its message ends in the blank after
    // "language".
    for (const std::string choice : {"EN", " en", "de", ""}) {
        const CommandReply reply = commands_->set_language(choice);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), "Unknown language " + choice);
    }
    EXPECT_TRUE(shell_->take().empty());
    EXPECT_TRUE(events_->take().empty());
}

TEST_F(LanguageCommandsTest, ACodeIsWrittenAndRebuildsTheTray) {
    ASSERT_TRUE(commands_->set_language("ja").has_value());
    EXPECT_EQ(read_file(app_->files.language), "ja");
    // The tray is rebuilt once, before or after the event; the two recorders are separate, so
    // their relative order is not checked.
    EXPECT_EQ(shell_->take(), std::vector<std::string>{"tray"});
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
    const auto strings = nlohmann::ordered_json::parse(reply_json_text(commands_->get_strings()));
    EXPECT_EQ(strings["lang"], "ja");
    EXPECT_EQ(strings["strings"]["notify.connected.title"], lookup_text("ja", "notify.connected.title"));
}

// The reply the pages read their texts from, for every language, byte for byte: English, the
// code and the language's table, each table's keys in sorted order, as the JSON writer
// writes them in ASCII. The reply is written once per language; a second call and a call
// after another language answer the same text.
TEST_F(LanguageCommandsTest, GetStringsIsEveryTableAsTheJsonWriterWritesIt) {
    // ordered_json keeps insertion order, so the keys come out in the order language_strings hands
    // them over.
    const auto table = [](std::string_view code) {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (const auto& [key, text] : language_strings(code)) object[key] = text;
        return object;
    };
    std::map<std::string, std::string> first;
    // The second round asks for each language again after the others have had their turn. A kept
    // reply that was not tied to its language would show up here.
    for (int round = 0; round < 2; ++round) {
        for (const LanguageRow& row : language_table()) {
            const std::string code(row.code);
            ASSERT_TRUE(commands_->set_language(code).has_value());
            nlohmann::ordered_json expected = nlohmann::ordered_json::object();
            // The order of these three assignments matters, because the comparison below is on
            // text: "en", "lang", "strings".
            expected["en"] = table("en");
            expected["lang"] = code;
            expected["strings"] = table(code);
            const std::string text = reply_json_text(commands_->get_strings());
            // The arguments ask for compact output with non-ASCII characters escaped, and for
            // invalid UTF-8 to be replaced where the default would throw.
            EXPECT_EQ(text, expected.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace)) << code;
            EXPECT_EQ(nlohmann::ordered_json::parse(text), expected) << code;
            // Both sides draw on the same tables, so an almost empty table would still compare
            // equal; this floor catches it.
            EXPECT_GT(expected["strings"].size(), 500u) << code;
            if (round == 0) first[code] = text;
            // Trivially true in round 0, which has just stored the text; it does its work in round
            // 1.
            EXPECT_EQ(text, first[code]) << code;
        }
    }
}

// Following the system is expressed by having no file, so nothing is written and there need not be
// one to remove.
TEST_F(LanguageCommandsTest, SystemWithoutAFileSucceeds) {
    ASSERT_TRUE(commands_->set_language("system").has_value());
    EXPECT_FALSE(std::filesystem::exists(app_->files.language));
}

// The choice in memory must not run ahead of the file: after "es" could not be stored it is still
// the "system" loaded in SetUp.
TEST_F(LanguageCommandsTest, AFailedWriteKeepsTheChoice) {
    block_file(app_->files.language);
    const CommandReply reply = commands_->set_language("es");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(language_choice(), "system");
    EXPECT_TRUE(events_->take().empty());
}

TEST_F(PreferenceCommandsTest, GetStringsHasItsThreeMembersInKeyOrder) {
    const CommandReply written = commands_->get_strings();
    ASSERT_TRUE(written.has_value());
    // Parsed as ordered_json to keep the order found in the text; the plain json type would sort
    // the keys itself and hide a wrong order.
    const auto reply = nlohmann::ordered_json::parse(reply_json_text(written));
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"en", "lang", "strings"}));
    EXPECT_EQ(reply["en"]["error.link"], "Could not open {url}");
    EXPECT_EQ(reply["en"].size(), language_strings("en").size());
}

// --- tray icon place ----------------------------------------------------------------------

struct PlaceCase {
    const char* name;
    std::string place;
    std::optional<std::string> failing_place;  // the tray fails for this place
    bool block_place_file;
    std::optional<std::string> error;  // none: success; "os": a system text
    // The tray and window calls expected, in order.
    std::vector<std::string> shell;
    std::string place_after;
};
void PrintTo(const PlaceCase& c, std::ostream* out) { *out << c.name; }

class SetPlaceTest : public PreferenceCommandsTest, public ::testing::WithParamInterface<PlaceCase> {};

// Unknown names must not reach the shell at all. In TrayFails the attempt "place:hidden" is
// recorded although it fails, and "place:tray" then restores the icon. In the last row the icon
// was hidden but the file could not be written, so the same step back is taken and the main window
// is not shown.
const PlaceCase place_cases[] = {
    {"CapitalTray", "Tray", std::nullopt, false, "Unknown icon location.", {}, "tray"},
    {"BlankBeforeTray", " tray", std::nullopt, false, "Unknown icon location.", {}, "tray"},
    {"Menubar", "menubar", std::nullopt, false, "Unknown icon location.", {}, "tray"},
    {"Hidden", "hidden", std::nullopt, false, std::nullopt, {"place:hidden", "show_main"}, "hidden"},
    {"TrayFails", "hidden", "hidden", false, "no tray host", {"place:hidden", "place:tray"}, "tray"},
    {"FileFailsShowsTheIconAgain", "hidden", std::nullopt, true, "os", {"place:hidden", "place:tray"}, "tray"},
};

// A place is held by the icon, the file and app_->place. For "hidden" all three change; on any
// error in the table the place in memory stays "tray".
TEST_P(SetPlaceTest, IconFileAndMemoryStayInStep) {
    const PlaceCase& c = GetParam();
    if (c.failing_place) shell_->fail_place(*c.failing_place, "no tray host");
    if (c.block_place_file) block_file(app_->files.place);
    const CommandReply reply = commands_->set_place(c.place);
    if (!c.error) {
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(read_file(app_->files.place), c.place);
        EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
    } else {
        ASSERT_FALSE(reply.has_value());
        if (*c.error == "os") {
            EXPECT_NE(reply.error().find("(os error "), std::string::npos);
        } else {
            EXPECT_EQ(reply.error(), *c.error);
        }
        EXPECT_TRUE(events_->take().empty());
    }
    // Order counts here: the main window is shown only after hiding the icon has worked.
    EXPECT_EQ(shell_->take(), c.shell);
    EXPECT_EQ(*app_->place.lock(), c.place_after);
}

INSTANTIATE_TEST_SUITE_P(Places, SetPlaceTest, ::testing::ValuesIn(place_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- flyout ----------------------------------------------------------------------------------

TEST_F(PreferenceCommandsTest, FlyoutFitTakesTheDefaultWidth) {
    // The height comes first. Without a width the shell is asked for 330, giving "200x330"; a
    // given 300 is passed on as it is.
    ASSERT_TRUE(commands_->flyout_fit(200, std::nullopt).has_value());
    ASSERT_TRUE(commands_->flyout_fit(180, 300).has_value());
    ASSERT_TRUE(commands_->hide_flyout().has_value());
    EXPECT_EQ(shell_->take(), (std::vector<std::string>{"fit:200x330", "fit:180x300", "hide_flyout"}));
}

// --- links and settings pages ----------------------------------------------------------------

struct LinkCase {
    const char* id;
    // None means the id is not in the commands' table and nothing may be opened.
    std::optional<std::string> uri;
};
void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.id; }

class OpenLinkTest : public PreferenceCommandsTest, public ::testing::WithParamInterface<LinkCase> {};

// "ideas" goes to the feedback host and the other known ids to the site host. "Website" shows that
// ids are case-sensitive.
const LinkCase link_cases[] = {
    {"website", "https://site.test/"},
    {"privacy", "https://site.test/privacy/"},
    {"support", "https://site.test/support/"},
    {"guides", "https://site.test/guides/"},
    {"ideas", "https://ideas.test/mirevo-voting-board"},
    {"Website", std::nullopt},
    {"blog", std::nullopt},
};

TEST_P(OpenLinkTest, OpensTheTablesPageOnly) {
    const LinkCase& c = GetParam();
    const CommandReply reply = commands_->open_link(c.id);
    if (c.uri) {
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(launcher_->opened(), std::vector<std::string>{*c.uri});
        launcher_->refuse_with("no handler");
        const CommandReply refused = commands_->open_link(c.id);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), translate("error.link", {{"url", *c.uri}}));
        // Needed besides the comparison above: if the placeholder were left unfilled, both sides
        // could agree on the same wrong text.
        EXPECT_NE(refused.error().find(*c.uri), std::string::npos);
    } else {
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), "Unknown link.");
        EXPECT_TRUE(launcher_->opened().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Links, OpenLinkTest, ::testing::ValuesIn(link_cases),
                         [](const auto& info) { return std::string(info.param.id); });

TEST_F(PreferenceCommandsTest, NetworkSettingsFollowTheFirstAdaptersMedium) {
    no_adapters();
    ASSERT_TRUE(commands_->open_network_settings().has_value());
    use_wifi();
    ASSERT_TRUE(commands_->open_network_settings().has_value());
    adapters_->clear_entries();  // the adapter's network cannot be told
    ASSERT_TRUE(commands_->open_network_settings().has_value());
    ASSERT_TRUE(commands_->open_firewall_settings().has_value());
    // One address for each call so far: no adapter, Wi-Fi, unknown medium, and last the firewall
    // settings, which land on the status page here.
    EXPECT_EQ(launcher_->opened(), (std::vector<std::string>{"ms-settings:network-status", "ms-settings:network-wifi",
                                                             "ms-settings:network-status",
                                                             "ms-settings:network-status"}));
    launcher_->refuse_with("unknown settings page");
    // The launcher's own reason is not passed on; both commands answer with the same advice.
    EXPECT_EQ(commands_->open_network_settings().error(), "Open your desktop's network settings.");
    EXPECT_EQ(commands_->open_firewall_settings().error(), "Open your desktop's network settings.");
}

TEST_F(PreferenceCommandsTest, BluetoothSettings) {
    ASSERT_TRUE(commands_->open_bluetooth_settings().has_value());
    EXPECT_EQ(launcher_->opened(), std::vector<std::string>{"ms-settings:bluetooth"});
    launcher_->refuse_with("no handler for the uri");
    // Without a desktop's name the text says what the launcher found wanting.
    EXPECT_EQ(commands_->open_bluetooth_settings().error(),
              translate("error.bt.open_settings", {{"desktop", "no handler for the uri"}}));
    // The launcher has been told to refuse, yet this command still answers success.
    ASSERT_TRUE(commands_->open_input_settings().has_value());
    EXPECT_EQ(launcher_->opened().size(), 2u);
}

TEST_F(PreferenceCommandsTest, BluetoothSettingsThatDoNotOpenAreNamedInThisSystemsWordsWithTheDesktop) {
    // Only the launcher and the desktop's name are set, which is enough for the one call made on
    // this separate object.
    PreferenceCommandOptions options;
    options.launcher = launcher_;
    options.desktop_name = [] { return std::string("ubuntu/GNOME"); };
    DesktopPreferenceCommands commands(services(), std::move(options));
    launcher_->refuse_with("no handler for the uri");
    const auto answer = commands.open_bluetooth_settings();
    ASSERT_FALSE(answer.has_value());
    // With a desktop name at hand the text carries that name, and the launcher's "no handler for
    // the uri" does not appear.
    EXPECT_EQ(answer.error(), "Open your desktop's Bluetooth settings. Mirevo could not open them on ubuntu/GNOME.");
}

// --- connection_check ------------------------------------------------------------------------

TEST_F(PreferenceCommandsTest, ConnectionCheckAnswersTheRecordAndCountsItsProblems) {
    no_adapters();
    const CommandReply reply = commands_->connection_check();
    ASSERT_TRUE(reply.has_value());
    // Compared as text, so member order counts as well. Without adapters, address and network are
    // null.
    EXPECT_EQ(reply->dump(),
              R"({"listening":true,"address":null,"network":null,"firewall":"unknown","permissions":null,"vpn":null,"airdrop_everyone":false,"last":null})");
    // The unknown firewall and the null address are not listed as failures; the lack of a
    // registered phone is the one that counts.
    EXPECT_EQ(telemetry_->take(), std::vector<std::string>{R"(desktop_check {"failed":["no_phone"]})"});
    EXPECT_TRUE(events_->take().empty());
}

TEST_F(PreferenceCommandsTest, ConnectionCheckWithoutProblemsSendsAnEmptyList) {
    start({registered_phone(1, 99)});
    // The commands from SetUp were built before start(), so they are built again from services()
    // as it stands now.
    make_commands();
    use_wifi();
    ASSERT_TRUE(commands_->connection_check().has_value());
    EXPECT_EQ(telemetry_->take(), std::vector<std::string>{R"(desktop_check {"failed":[]})"});
}

}  // namespace
}  // namespace mirevo::test
