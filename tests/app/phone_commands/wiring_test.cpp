// The bodies built here, plugged into the dispatcher as setup hands them over: calls go
// through the argument reading to these bodies, and the groups not built yet still answer
// their stand-in.
#include <gtest/gtest.h>

#include "app/commands/desktop_bodies.hpp"
#include "app/commands/dispatcher.hpp"
#include "platform/fake/fake_local_broadcast.hpp"
#include "platform/fake/fake_uri_launcher.hpp"
#include "tests/app/phone_commands/desktop_fixture.hpp"

namespace mirevo::test {
namespace {

class InlineRunner final : public TaskRunner {
public:
    void spawn(std::move_only_function<void()> task) override { task(); }
};

class WiringTest : public DesktopFixture {
public:
    // Returns the reply as a plain value. The first call fixes the services and options the
    // dispatcher works with for the rest of the test.
    CommandReply call(std::string command, nlohmann::json arguments) {
        if (!dispatcher_) {
            ViewServices view;
            view.network = network_;
            dispatcher_ = std::make_unique<CommandDispatcher>(
                app_, std::move(view), std::make_shared<InlineRunner>(),
                with_desktop_bodies(stand_in_bodies(), services(),
                                    PairingCommandOptions{.broadcast = std::make_shared<platform::FakeLocalBroadcast>(),
                                                          .start_bt_reconnect = bt_reconnect_stand_in(events_)},
                                    PreferenceCommandOptions{.launcher = std::make_shared<platform::FakeUriLauncher>(),
                                                             .hosts = {"site.test", "ideas.test"},
                                                             .firewall = {},
                                                             .install_kind = [] { return std::string("local"); },
                                                             .desktop_name = {}}));
        }
        std::optional<CommandReply> answer;
        // The slot writes to a local by reference, so the reply must come before this function
        // returns; a runner that put tasks off would break that.
        CommandCall dispatched{std::move(command), std::move(arguments), "main",
                               ReplySlot([&](CommandReply reply) { answer = std::move(reply); })};
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and will not
        // compile in a function that returns a reply.
        EXPECT_TRUE(dispatcher_->dispatch_command(dispatched));
        EXPECT_TRUE(answer.has_value());
        // A lost reply becomes an error text, so the caller's own checks fail in the normal way
        // and an empty optional is not read.
        return answer ? std::move(*answer) : CommandReply(std::unexpected(std::string("no answer")));
    }

    std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST_F(WiringTest, PairingAndPreferenceCommandsReachTheirBodies) {
    const CommandReply named = call("set_pc_name", {{"name", "  Den  "}});
    ASSERT_TRUE(named.has_value()) << named.error();
    EXPECT_EQ(*named, nlohmann::ordered_json("Den"));
    // Looks past the reply: the name without its outer blanks must also have reached the server.
    EXPECT_EQ(pc_name(*server_), "Den");

    const CommandReply place = call("set_place", {{"place", "Tray"}});
    ASSERT_FALSE(place.has_value());
    EXPECT_EQ(place.error(), "Unknown icon location.");

    // Argument errors stop before the body: no confirmation is answered.
    auto answer = pend_sas(3);
    // A negative request number is turned down, and the confirmation pended above must still be
    // waiting.
    const CommandReply refused = call("answer_sas", {{"request", -1}, {"allow", true}});
    EXPECT_FALSE(refused.has_value());
    EXPECT_FALSE(answer.poll().has_value());
}

TEST_F(WiringTest, TheAddPanelOpensAPairingWindowThatTheViewShows) {
    // The network and the shown main window are arranged before the first call, which also builds
    // the dispatcher.
    use_wifi();
    app_->main_shown.store(true);
    ASSERT_TRUE(call("set_add_open", {{"open", true}}).has_value());
    const CommandReply view = call("get_view", nlohmann::json::object());
    ASSERT_TRUE(view.has_value()) << view.error();
    // The view is read by a second command, so this passes only if both commands work on the same
    // state.
    EXPECT_EQ((*view)["pairing"], true);
    EXPECT_TRUE((*view)["qr_svg"].is_string());
    EXPECT_EQ((*view)["add_open"], true);
}

TEST_F(WiringTest, GroupsNotBuiltYetKeepTheirStandIns) {
    for (const auto& [command, arguments] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"bt_unpair", {{"id", "x"}}},
             {"send_report", {{"kind", "bug"}, {"note", ""}}},
             {"check_update", nlohmann::json::object()},
             {"update_status", nlohmann::json::object()},
             {"install_update", {{"version", "1.2.0"}}},
         }) {
        const CommandReply reply = call(command, arguments);
        ASSERT_FALSE(reply.has_value()) << command;
        EXPECT_EQ(reply.error(), stand_in_text(command));
    }
}

}  // namespace
}  // namespace mirevo::test
