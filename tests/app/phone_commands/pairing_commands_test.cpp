// The pairing and phone commands.
#include <gtest/gtest.h>

#include "app/commands/pairing_commands.hpp"
#include "app/text/language.hpp"
#include "platform/fake/fake_local_broadcast.hpp"
#include "tests/app/phone_commands/desktop_fixture.hpp"

namespace mirevo::test {
namespace {

using platform::Ipv4Address;
using platform::Ipv4Interface;

// Runs the pairing and phone commands against the fixture's real App and Server, and checks what
// they leave behind: the reply, the server's state, files in the app-data folder, shell calls and
// UI events. A test arranges state directly through the fixture's members, calls one command on
// commands_, then drains the recorders. Each take() empties its recorder, so a later check sees
// only what came after it. Tests that need registered phones call start again and must then call
// make_commands, because the commands were built around the earlier App.
class PairingCommandsTest : public DesktopFixture {
protected:
    // The base goes first: it starts the app that services() then hands to the commands.
    void SetUp() override {
        DesktopFixture::SetUp();
        make_commands();
    }

    // Again after start(), which builds a new App.
    void make_commands() {
        // The reconnect callback only notes the address and leaves bt_reconnecting set. A started
        // reconnect therefore looks as if it were still running, which the test of joining and
        // busy answers depends on.
        commands_ = std::make_unique<DesktopPairingCommands>(
            services(), PairingCommandOptions{
                            .broadcast = broadcast_,
                            .start_bt_reconnect =
                                [this](std::shared_ptr<App>, std::string le) { reconnects_.push_back(std::move(le)); },
                        });
    }

    // Makes `name` in the app-data folder a folder with something inside, which can be
    // neither written as a file nor removed as one.
    void block_file(std::string_view name) {
        // The caller passes the bare file name, "name" or "network-asked"; it has to be the one
        // behind the matching entry of app_->files, or nothing is blocked.
        const auto path = folder_.path() / name;
        std::filesystem::create_directories(path / "inside");
    }

    std::shared_ptr<platform::FakeLocalBroadcast> broadcast_ = std::make_shared<platform::FakeLocalBroadcast>();
    std::vector<std::string> reconnects_;
    std::unique_ptr<DesktopPairingCommands> commands_;
};

// --- set_pc_name -----------------------------------------------------------------------

struct NameCase {
    // stored is expected both in the reply and as the server's name, whether or not a file
    // remains.
    const char* name;
    std::string input;
    std::string stored;
    std::optional<std::string> file;  // none: no file "name" afterwards
};
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class SetPcNameTest : public PairingCommandsTest, public ::testing::WithParamInterface<NameCase> {};

// WORKSTATION is the computer's own name, given by the fixture's start. Input is trimmed before it
// is compared with that name, U+3000 counts as a blank, and the comparison minds case. Control
// characters are not blanks: "\x01\x02" does not fall back to WORKSTATION but ends as "Desk",
// which is also written to the file. The limit counts characters, not bytes: 30 a's, 2 é's and 32
// of the 40 b's make 64 characters, though 66 bytes in UTF-8.
const NameCase name_cases[] = {
    {"BlanksOnlyRemoveTheFile", " \t\u3000 ", "WORKSTATION", std::nullopt},
    {"OwnNameWithBlanksRemovesTheFile", "  WORKSTATION\n", "WORKSTATION", std::nullopt},
    {"ANameIsWrittenTrimmed", "  Den PC  ", "Den PC", "Den PC"},
    {"OwnNameInOtherCaseIsAName", "workstation", "workstation", "workstation"},
    {"SeventyCharactersKeepSixtyFour", std::string(70, 'x'), std::string(64, 'x'), std::string(64, 'x')},
    {"ControlCharactersGoFromFileAndServer", "Study\x01 Room\x7f", "Study Room", "Study Room"},
    {"OnlyControlCharactersGiveTheFirstName", "\x01\x02", "Desk", "Desk"},
    {"SixtyFourCharactersOfUnicode", std::string(30, 'a') + "\u00e9\u00e9" + std::string(40, 'b'),
     std::string(30, 'a') + "\u00e9\u00e9" + std::string(32, 'b'), std::string(30, 'a') + "\u00e9\u00e9" + std::string(32, 'b')},
};

TEST_P(SetPcNameTest, FileAndServerHoldTheSameName) {
    const NameCase& c = GetParam();
    // A file is there beforehand, so the rows without a file show that the command removed it, not
    // merely that it wrote none.
    ASSERT_TRUE(write_setting(app_->files.name, "Old name").has_value());
    const CommandReply reply = commands_->set_pc_name(c.input);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, nlohmann::ordered_json(c.stored));
    EXPECT_EQ(pc_name(*server_), c.stored);
    if (c.file) {
        EXPECT_EQ(read_file(app_->files.name), *c.file);
    } else {
        EXPECT_FALSE(std::filesystem::exists(app_->files.name));
    }
    // One tray rebuild and one "changed" are expected in every row, also when the name goes back
    // to the computer's own.
    EXPECT_EQ(shell_->take(), std::vector<std::string>{"tray"});
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
}

INSTANTIATE_TEST_SUITE_P(Names, SetPcNameTest, ::testing::ValuesIn(name_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A name that the file did not take would be gone at the next start: it is not shown now.
TEST_F(PairingCommandsTest, SetPcNameKeepsTheOldNameWhenTheFileCannotBeWritten) {
    block_file("name");
    (void)take_pairing_results();
    // The two inputs fail at different steps: "New name" at writing the file, the blanks at
    // removing it.
    for (const std::string input : {"New name", "   "}) {
        const CommandReply reply = commands_->set_pc_name(input);
        ASSERT_FALSE(reply.has_value()) << input;
        // The error has to carry the system's error number, so only this fixed part of the text is
        // looked for; the rest differs by platform.
        EXPECT_NE(reply.error().find("(os error "), std::string::npos) << reply.error();
        EXPECT_EQ(pc_name(*server_), "Desk") << input;
    }
    EXPECT_TRUE(shell_->take().empty());
    EXPECT_TRUE(events_->take().empty());
    // Nor did the server tell anyone of a change.
    EXPECT_FALSE(server_events_.try_receive().has_value());
}

// No setting was written before, so the removal finds no file, and that counts as success.
TEST_F(PairingCommandsTest, SetPcNameWithoutAFileToRemoveSucceeds) {
    const CommandReply reply = commands_->set_pc_name("");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, nlohmann::ordered_json("WORKSTATION"));
}

// --- allow_network ---------------------------------------------------------------------

struct TargetCase {
    // targets is in the order of the interfaces, since the vectors are compared element by
    // element.
    const char* name;
    std::vector<Ipv4Interface> interfaces;
    std::vector<Ipv4Address> targets;
};
void PrintTo(const TargetCase& c, std::ostream* out) { *out << c.name; }

const TargetCase target_cases[] = {
    {"OnlyLoopback", {{"lo", {127, 0, 0, 1}, std::nullopt}}, {}},
    {"LoopbackWithABroadcastAddressIsSkipped", {{"lo", {127, 0, 0, 1}, Ipv4Address{127, 255, 255, 255}}}, {}},
    {"PointToPointHasNoBroadcast", {{"ppp0", {10, 64, 0, 2}, std::nullopt}}, {}},
    {"EveryBroadcastAddressInOrder",
     {{"lo", {127, 0, 0, 1}, std::nullopt},
      {"wlan0", {192, 168, 1, 20}, Ipv4Address{192, 168, 1, 255}},
      {"eth0", {10, 0, 0, 5}, Ipv4Address{10, 0, 255, 255}},
      {"eth0", {10, 1, 0, 5}, Ipv4Address{10, 1, 255, 255}}},
     {{192, 168, 1, 255}, {10, 0, 255, 255}, {10, 1, 255, 255}}},
    {"OnlyTheFirstByteMarksLoopback", {{"eth1", {128, 0, 0, 1}, Ipv4Address{128, 0, 0, 255}}}, {{128, 0, 0, 255}}},
};

class NudgeTargetTest : public ::testing::TestWithParam<TargetCase> {};

// The selection is a plain function of the interface list, so it needs neither an App nor the
// fixture.
TEST_P(NudgeTargetTest, BroadcastAddressesOfNonLoopbackInterfaces) {
    EXPECT_EQ(network_nudge_targets(GetParam().interfaces), GetParam().targets);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, NudgeTargetTest, ::testing::ValuesIn(target_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairingCommandsTest, AllowNetworkMarksTheStepAndNudgesEveryLocalNetwork) {
    // Both flags start false so that the checks below can see the command turn them on.
    app_->network_asked.store(false);
    server_->discovery_enabled.store(false);
    broadcast_->set_interfaces(std::vector<Ipv4Interface>{
        {"lo", {127, 0, 0, 1}, std::nullopt},
        {"wlan0", {192, 168, 1, 20}, Ipv4Address{192, 168, 1, 255}},
        {"eth0", {10, 0, 0, 5}, Ipv4Address{10, 0, 255, 255}},
    });
    // The failing address comes first among the targets, so a loop that stopped at the first error
    // would never reach 10.0.255.255.
    broadcast_->fail_socket_for({192, 168, 1, 255});

    const CommandReply reply = commands_->allow_network();

    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->is_null());
    EXPECT_EQ(read_file(app_->files.network_asked), "1");
    EXPECT_TRUE(app_->network_asked.load());
    EXPECT_TRUE(server_->discovery_enabled.load());
    // A socket that fails skips only its own address.
    using Sent = platform::FakeLocalBroadcast::Sent;
    // attempts lists both targets in order, including the one whose socket fails; the loopback
    // entry has no broadcast address and is absent. sent, below, keeps just the one that went out.
    EXPECT_EQ(broadcast_->attempts(), (std::vector<Sent>{{{192, 168, 1, 255}, 47821, "MVHI"},
                                                         {{10, 0, 255, 255}, 47821, "MVHI"}}));
    EXPECT_EQ(broadcast_->sent(), (std::vector<Sent>{{{10, 0, 255, 255}, 47821, "MVHI"}}));
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
}

TEST_F(PairingCommandsTest, AllowNetworkSucceedsWhenInterfacesCannotBeListed) {
    // An absent list makes the listing itself fail, unlike an empty list. The nudge is optional:
    // the command still succeeds and announces the change.
    broadcast_->set_interfaces(std::nullopt);
    ASSERT_TRUE(commands_->allow_network().has_value());
    EXPECT_TRUE(broadcast_->attempts().empty());
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
}

// The marker file comes before everything else. If it cannot be written, both flags stay false, no
// packet is tried and no event goes out, so the running app does not get ahead of what the next
// start would read.
TEST_F(PairingCommandsTest, AllowNetworkChangesNothingWhenTheMarkerCannotBeWritten) {
    app_->network_asked.store(false);
    server_->discovery_enabled.store(false);
    broadcast_->set_interfaces(std::vector<Ipv4Interface>{{"eth0", {10, 0, 0, 5}, Ipv4Address{10, 0, 255, 255}}});
    block_file("network-asked");
    const CommandReply reply = commands_->allow_network();
    ASSERT_FALSE(reply.has_value());
    EXPECT_NE(reply.error().find("(os error "), std::string::npos);
    EXPECT_FALSE(app_->network_asked.load());
    EXPECT_FALSE(server_->discovery_enabled.load());
    EXPECT_TRUE(broadcast_->attempts().empty());
    EXPECT_TRUE(events_->take().empty());
}

// --- answer_sas ------------------------------------------------------------------------

struct AnswerCase {
    // Three request numbers are kept apart: the one the prompt shows, the one the handshake waits
    // on, and the one the user's answer names.
    const char* name;
    bool allow;
    bool usable;  // every pairing condition holds
    std::uint64_t prompt;   // the shown prompt's request
    std::uint64_t pending;  // the server's waiting request
    std::uint64_t answered;
    std::optional<bool> delivered;  // what the waiting handshake got; none: nothing yet
    bool prompt_left;
};
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class AnswerSasTest : public PairingCommandsTest, public ::testing::WithParamInterface<AnswerCase> {};

// The prompt and the waiting handshake are matched separately. With prompt 3, pending 4 and answer
// 3, the prompt is cleared but handshake 4 gets nothing; answer 9 matches neither, so both stay.
// An allow given while pairing is not usable reaches the handshake as false, so the phone is
// declined and not left waiting.
const AnswerCase answer_cases[] = {
    {"AllowedWhilePairingMayRun", true, true, 4, 4, 4, true, false},
    {"Declined", false, true, 4, 4, 4, false, false},
    {"AllowRefusedWhilePanelClosedStillClearsPrompt", true, false, 4, 4, 4, false, false},
    {"OtherRequestLeavesBoth", true, true, 4, 4, 9, std::nullopt, true},
    {"PromptOfStaleRequestCleared", true, true, 3, 4, 3, std::nullopt, false},
};

TEST_P(AnswerSasTest, AnswersOnlyTheMatchingRequest) {
    const AnswerCase& c = GetParam();
    // The unusable case first makes everything usable and then closes the panel, so that one
    // condition alone explains the refusal.
    if (c.usable) {
        make_pairing_usable();
    } else {
        make_pairing_usable();
        app_->add_open.store(false);
    }
    // The receiver has to be kept: it is the waiting handshake's end, and the answer is read from
    // it below.
    auto answer = pend_sas(c.pending);
    *app_->sas_prompt.lock() = SasPrompt{c.prompt, "Pixel", "Pixel 8", "012 345"};

    const CommandReply reply = commands_->answer_sas(c.answered, c.allow);

    ASSERT_TRUE(reply.has_value());
    // poll returns at once, so the answer has to be there by the time the command returns. The
    // alternative is checked too, because a poll can yield something other than a bool.
    const auto got = answer.poll();
    if (c.delivered) {
        ASSERT_TRUE(got.has_value());
        ASSERT_TRUE(std::holds_alternative<bool>(*got));
        EXPECT_EQ(std::get<bool>(*got), *c.delivered);
    } else {
        EXPECT_FALSE(got.has_value());
    }
    EXPECT_EQ(app_->sas_prompt.lock()->has_value(), c.prompt_left);
    // "changed" goes out in every row, even when the answer matched no request.
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerSasTest, ::testing::ValuesIn(answer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- forget, disconnect, open and close pairing ---------------------------------------

TEST_F(PairingCommandsTest, ForgetRemovesThePhoneAndRevokesItsSession) {
    // Two phones, so that the test can tell removing the named one from clearing the whole
    // registry.
    start({registered_phone(1), registered_phone(2)});
    make_commands();
    const std::string id = registered_phone(1).id;
    insert_session(id);
    const CommandReply reply = commands_->forget(id);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->is_null());
    const auto phones = phones_snapshot(*server_);
    ASSERT_EQ(phones.size(), 1u);
    EXPECT_EQ(phones[0].id, registered_phone(2).id);
    // Forgetting also ends the phone's session; otherwise a phone that is no longer registered
    // would stay connected.
    EXPECT_TRUE(connected_phone_ids(*server_).empty());
    EXPECT_EQ(shell_->take(), std::vector<std::string>{"tray"});
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
}

// An unknown id is no error, and the tray and the pages are still refreshed, just as after a real
// removal.
TEST_F(PairingCommandsTest, ForgetOfAnUnknownIdStillRebuildsAndAnnounces) {
    ASSERT_TRUE(commands_->forget("nobody").has_value());
    EXPECT_EQ(shell_->take(), std::vector<std::string>{"tray"});
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
}

TEST_F(PairingCommandsTest, ForgetWhoseSaveFailsKeepsThePhoneAndItsSession) {
    start({registered_phone(1)});
    make_commands();
    const std::string id = registered_phone(1).id;
    insert_session(id);
    // Makes sealing fail, so the changed registry cannot be saved. The phone must then still be
    // listed and its session still running: ending the session on a failed save would cut off a
    // phone that is still registered.
    sealer_->set_fail_seal(true);
    const CommandReply reply = commands_->forget(id);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(phones_snapshot(*server_).size(), 1u);
    EXPECT_EQ(connected_phone_ids(*server_), std::vector<std::string>{id});
    EXPECT_TRUE(shell_->take().empty());
    EXPECT_TRUE(events_->take().empty());
}

TEST_F(PairingCommandsTest, DisconnectEndsTheSessionAndLeavesTheAnnouncingToTheRelay) {
    start({registered_phone(1)});
    make_commands();
    const std::string id = registered_phone(1).id;
    insert_session(id);
    (void)take_pairing_results();
    ASSERT_TRUE(commands_->disconnect_phone(id).has_value());
    // A phone without a session is answered with success too, so the caller need not know whether
    // it was still connected.
    ASSERT_TRUE(commands_->disconnect_phone("nobody").has_value());
    EXPECT_TRUE(connected_phone_ids(*server_).empty());
    bool ended = false;
    // Reads the queue to its end, since other messages may stand before or after the one that
    // matters. Only a SessionEnded event sets ended, and its reason must be "host_disconnected".
    while (auto got = server_events_.try_receive()) {
        if (const auto* event = std::get_if<ServerEvent>(&*got)) {
            if (const auto* end = std::get_if<ServerEvent::SessionEnded>(&event->value)) {
                EXPECT_EQ(end->reason, "host_disconnected");
                ended = true;
            }
        }
    }
    EXPECT_TRUE(ended);
    // The command emits no UI event of its own; the SessionEnded event is what it leaves for
    // others to act on.
    EXPECT_TRUE(events_->take().empty());
}

TEST_F(PairingCommandsTest, OpenPairingOpensOnlyWhenNothingBlocksAndNoWindowRuns) {
    make_pairing_usable();
    // With the main window not shown, something blocks pairing. The command still reports success,
    // so success does not mean that a window is open.
    app_->main_shown.store(false);
    ASSERT_TRUE(commands_->open_pairing().has_value());
    EXPECT_FALSE(window_open());

    app_->main_shown.store(true);
    server_->state.lock()->limit = true;  // a user's request opens even after a limit end
    ASSERT_TRUE(commands_->open_pairing().has_value());
    EXPECT_TRUE(window_open());
    const auto secret = window_secret();
    ASSERT_TRUE(commands_->open_pairing().has_value());
    // The secret is the same after a second request, so the running window was left alone and a
    // code already on screen stays valid.
    EXPECT_EQ(window_secret(), secret);
    EXPECT_TRUE(events_->take().empty());
}

TEST_F(PairingCommandsTest, ClosePairingEndsTheWindowAndAnnounces) {
    make_pairing_usable();
    // Opened directly on the server, so that a failure here points at closing and not at the open
    // command. The results of the opening are then drained, which leaves "closed" as the only one
    // expected.
    open_pairing_window(*server_, WindowOpener::User);
    (void)take_pairing_results();
    ASSERT_TRUE(commands_->close_pairing().has_value());
    EXPECT_FALSE(window_open());
    EXPECT_EQ(take_pairing_results(), std::vector<std::string>{"closed"});
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
}

// The panel flag and the pairing window move together: with pairing otherwise usable, opening the
// panel opens a window and closing it ends that window.
TEST_F(PairingCommandsTest, SetAddOpenOpensThePanel) {
    make_pairing_usable();
    app_->add_open.store(false);
    ASSERT_TRUE(commands_->set_add_open(true).has_value());
    EXPECT_TRUE(app_->add_open.load());
    EXPECT_TRUE(window_open());
    ASSERT_TRUE(commands_->set_add_open(false).has_value());
    EXPECT_FALSE(window_open());
}

// --- open_main, quit_app, allow_input --------------------------------------------------

struct MainCase {
    // events holds the UI events in order, in the recorder's "name=payload" form; panel_after is
    // add_open once the command is done.
    const char* target;
    std::vector<std::string> events;
    bool panel_after;
};
void PrintTo(const MainCase& c, std::ostream* out) { *out << c.target; }

class OpenMainTest : public PairingCommandsTest, public ::testing::WithParamInterface<MainCase> {};

// The order of events differs by target. "add" navigates first and then announces the panel, while
// a page target closes the panel first, so "changed" comes before "navigate". "settings" and
// "Help" are not known targets, the match being exact in case; they give no event and leave the
// panel as it was.
const MainCase main_cases[] = {
    {"add", {R"(navigate="phones")", "changed"}, true},
    {"help", {"changed", R"(navigate="help")"}, false},
    {"about", {"changed", R"(navigate="about")"}, false},
    {"phones", {"changed", R"(navigate="phones")"}, false},
    {"network", {"changed", R"(navigate="network")"}, false},
    {"general", {"changed", R"(navigate="general")"}, false},
    {"permissions", {"changed", R"(navigate="permissions")"}, false},
    {"settings", {}, true},
    {"Help", {}, true},
};

TEST_P(OpenMainTest, ShowsTheWindowThenThePage) {
    const MainCase& c = GetParam();
    use_wifi();
    app_->add_open.store(true);  // left open from before: only the page targets close it
    ASSERT_TRUE(commands_->open_main(c.target).has_value());
    // Expected for every target, unknown ones included: the flyout goes away and the main window
    // comes up whether or not a page follows.
    EXPECT_EQ(shell_->take(), (std::vector<std::string>{"hide_flyout", "show_main"}));
    EXPECT_EQ(events_->take(), c.events);
    EXPECT_EQ(app_->add_open.load(), c.panel_after);
}

INSTANTIATE_TEST_SUITE_P(Targets, OpenMainTest, ::testing::ValuesIn(main_cases),
                         [](const auto& info) { return std::string(info.param.target); });

TEST_F(PairingCommandsTest, OpenMainAtAddOpensAPairingWindowOnceTheWindowIsShown) {
    use_wifi();
    // The recording shell sets main_shown when it is told to show the window. Pairing is blocked
    // until then, so this passes only if open_main shows the window before it tries to open
    // pairing.
    app_->main_shown.store(false);
    ASSERT_TRUE(commands_->open_main("add").has_value());
    EXPECT_TRUE(window_open());
}

TEST_F(PairingCommandsTest, QuitStartsTheQuitAndAnswersNull) {
    const CommandReply reply = commands_->quit_app();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->is_null());
    // The command only asks the shell to begin quitting; the reply still goes back to the caller.
    EXPECT_EQ(shell_->take(), std::vector<std::string>{"quit"});
}

TEST_F(PairingCommandsTest, AllowInputAnswersTrue) {
    const CommandReply reply = commands_->allow_input();
    ASSERT_TRUE(reply.has_value());
    // The reply is the JSON value true, not null as from quit_app, so a caller can read it as a
    // granted permission.
    EXPECT_EQ(*reply, nlohmann::ordered_json(true));
}

// --- bt_reconnect ----------------------------------------------------------------------

BtPhone bt_entry(std::string id, std::optional<std::string> le, bool ambiguous) {
    // can_unpair is set to the opposite of ambiguous, and the entry has no classic address; name
    // and connection flags are the same for all rows.
    return BtPhone{.id = std::move(id), .name = "Pixel", .le = std::move(le), .classic = std::nullopt,
                   .ambiguous = ambiguous, .can_unpair = !ambiguous, .connected = false, .input = false};
}

struct ReconnectCase {
    const char* name;
    // No value means that no list has been read yet, which is different from a list without the
    // wanted entry.
    std::optional<std::vector<BtPhone>> list;
    bool starts;
};
void PrintTo(const ReconnectCase& c, std::ostream* out) { *out << c.name; }

class BtReconnectTest : public PairingCommandsTest, public ::testing::WithParamInterface<ReconnectCase> {};

// Each row asks for 112233445566. An entry is usable if its id matches, it is not ambiguous and it
// has an LE address. In the last row two entries share the id and the first is ambiguous, so the
// search has to go on past it instead of stopping at the first match.
const ReconnectCase reconnect_cases[] = {
    {"NoListYet", std::nullopt, false},
    {"NoSuchEntry", std::vector<BtPhone>{bt_entry("AABBCCDDEEFF", "AABBCCDDEEFF", false)}, false},
    {"OnlyAmbiguousEntries", std::vector<BtPhone>{bt_entry("112233445566", "112233445566", true)}, false},
    {"EntryWithoutLeAddress", std::vector<BtPhone>{bt_entry("112233445566", std::nullopt, false)}, false},
    {"FirstUsableEntry",
     std::vector<BtPhone>{bt_entry("112233445566", "112233445566", true), bt_entry("112233445566", "112233445566", false)},
     true},
};

TEST_P(BtReconnectTest, StartsOnlyForAUsableEntry) {
    const ReconnectCase& c = GetParam();
    *app_->bt_phones.lock() = c.list;
    const CommandReply reply = commands_->bt_reconnect("112233445566");
    // A start leaves four traces: the mark in bt_reconnecting, the callback's call, a log line and
    // "changed". A refusal must leave none of them, and it gives the same message whatever the
    // reason.
    if (c.starts) {
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*app_->bt_reconnecting.lock(), std::optional<std::string>("112233445566"));
        EXPECT_EQ(reconnects_, std::vector<std::string>{"112233445566"});
        EXPECT_EQ(log_lines(), std::vector<std::string>{"bt:reconnect"});
        EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
    } else {
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), translate("error.bt.open_phone"));
        EXPECT_FALSE(app_->bt_reconnecting.lock()->has_value());
        EXPECT_TRUE(reconnects_.empty());
        EXPECT_TRUE(log_lines().empty());
        EXPECT_TRUE(events_->take().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, BtReconnectTest, ::testing::ValuesIn(reconnect_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairingCommandsTest, AReconnectWhileOneRunsJoinsItForTheSameEntryAndIsToldBusyForAnother) {
    *app_->bt_phones.lock() = std::vector<BtPhone>{bt_entry("112233445566", "112233445566", false),
                                                   bt_entry("AABBCCDDEEFF", "AABBCCDDEEFF", false)};
    // This first call sets the mark, and the callback never clears it, so the calls below all meet
    // a running reconnect.
    ASSERT_TRUE(commands_->bt_reconnect("112233445566").has_value());
    (void)events_->take();
    // The same entry: the running reconnect is the one asked for.
    const CommandReply same = commands_->bt_reconnect("112233445566");
    ASSERT_TRUE(same.has_value());
    EXPECT_TRUE(same->is_null());
    // Another entry: nothing starts, and the answer says why.
    const CommandReply other = commands_->bt_reconnect("AABBCCDDEEFF");
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), translate("error.bt.busy"));
    // A wake holds the claim by the entry's LE address, which is its id: the same rules.
    *app_->bt_reconnecting.lock() = "AABBCCDDEEFF";
    EXPECT_TRUE(commands_->bt_reconnect("AABBCCDDEEFF").has_value());
    // The mark now names the other entry, so the address that could join a moment ago is the one
    // told busy.
    EXPECT_EQ(commands_->bt_reconnect("112233445566").error(), translate("error.bt.busy"));
    EXPECT_EQ(*app_->bt_reconnecting.lock(), std::optional<std::string>("AABBCCDDEEFF"));
    // Of the five calls only the first started anything: one callback, one log line, and no
    // "changed" since the recorder was drained.
    EXPECT_EQ(reconnects_.size(), 1u);
    EXPECT_EQ(log_lines().size(), 1u);
    EXPECT_TRUE(events_->take().empty());
}

TEST_F(PairingCommandsTest, TheReconnectStandInClearsTheMarkAndAnnounces) {
    *app_->bt_reconnecting.lock() = "112233445566";
    // The first call builds the callback from the event sink, the second runs it with the app and
    // the address. It has to clear the mark itself: left set, it would have every later reconnect
    // to another entry answered with busy.
    bt_reconnect_stand_in(events_)(app_, "112233445566");
    EXPECT_FALSE(app_->bt_reconnecting.lock()->has_value());
    EXPECT_EQ(events_->take(), std::vector<std::string>{"changed"});
}

}  // namespace
}  // namespace mirevo::test
