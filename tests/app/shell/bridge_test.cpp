/*
 * Exercises both directions of the traffic between a page and the program. Inbound, a JSON message
 * is parsed into a command with arguments, a shell command is granted or refused by window label,
 * and dispatch_call runs the call with a ReplySlot that carries the answer back. Outbound, replies
 * and events become text the page can read, so invalid UTF-8 and quotes in them matter. The tests
 * share no state and run without a window, with plain vectors collecting the answers.
 */
#include "app/shell/bridge.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirevo {
namespace {

using nlohmann::json;

// The command is compared only when parsing succeeds, so refused rows leave it empty.
struct ParseCase {
    const char* name;
    json message;
    bool ok;
    const char* command;
};

class ParseBridgeTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseBridgeTest, Parses) {
    auto call = parse_bridge_message(GetParam().message);
    ASSERT_EQ(call.has_value(), GetParam().ok);
    if (call) {
        EXPECT_EQ(call->command, GetParam().command);
        // Holds for the NullArgs and NoArgs rows too: a missing or null "args" arrives as an
        // object, while an array refuses the whole message.
        EXPECT_TRUE(call->args.is_object());
    }
}

// A braced list of pairs that each begin with a string becomes a JSON object, so arrays have to be
// spelled json::array. The names become test names and may hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParseBridgeTest,
    ::testing::Values(ParseCase{"WithArgs", {{"cmd", "get_view"}, {"args", {{"a", 1}}}}, true, "get_view"},
                      ParseCase{"NullArgs", {{"cmd", "get_view"}, {"args", nullptr}}, true, "get_view"},
                      ParseCase{"NoArgs", {{"cmd", "get_view"}}, true, "get_view"},
                      ParseCase{"ArrayArgs", {{"cmd", "get_view"}, {"args", json::array()}}, false, ""},
                      ParseCase{"NumberCommand", {{"cmd", 5}}, false, ""},
                      ParseCase{"EmptyCommand", {{"cmd", ""}}, false, ""},
                      ParseCase{"NotAnObject", json::array({"get_view"}), false, ""},
                      ParseCase{"String", "get_view", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// shell and granted are separate answers: a name can be recognised as a shell command and still be
// refused, as "shell:window.close" is.
struct GrantCase {
    const char* command;
    bool shell;
    std::optional<ShellOperation> granted;
};

// Matching is exact: a trailing space, a missing part or a different case loses the grant. The
// "plugin:" names count as shell commands too, though none is granted.
TEST(ShellCommands, ExactlySixAreGranted) {
    const GrantCase cases[] = {
        {"shell:event.emit", true, ShellOperation::EventEmit},
        {"shell:event.emit_to", true, ShellOperation::EventEmitTo},
        {"shell:event.listen", true, ShellOperation::EventListen},
        {"shell:event.unlisten", true, ShellOperation::EventUnlisten},
        {"shell:window.hide", true, ShellOperation::WindowHide},
        {"shell:window.start_dragging", true, ShellOperation::WindowStartDragging},
        {"shell:window.close", true, std::nullopt},
        {"shell:window.set_position", true, std::nullopt},
        {"shell:path.resolve", true, std::nullopt},
        {"shell:tray.set_icon", true, std::nullopt},
        {"shell:event.listen ", true, std::nullopt},
        {"shell:event", true, std::nullopt},
        {"shell:.listen", true, std::nullopt},
        {"SHELL:event.listen", false, std::nullopt},
        {"plugin:updater.check", true, std::nullopt},
        {"plugin:autostart.enable", true, std::nullopt},
        {"get_view", false, std::nullopt},
    };
    for (const GrantCase& c : cases) {
        EXPECT_EQ(is_shell_command(c.command), c.shell) << c.command;
        EXPECT_EQ(granted_shell_operation("main", c.command), c.granted) << c.command;
        EXPECT_EQ(granted_shell_operation("flyout", c.command), c.granted) << c.command;
        // The grant hangs on the window label as well, so an unlisted label gets nothing even for
        // "shell:event.emit".
        EXPECT_EQ(granted_shell_operation("other", c.command), std::nullopt) << c.command;
    }
}

TEST(OwnPage, OnlyTheShellsOrigin) {
    EXPECT_TRUE(is_own_page("mirevo://localhost/index.html"));
    EXPECT_TRUE(is_own_page("mirevo://localhost"));
    EXPECT_FALSE(is_own_page("mirevo://localhost.evil/index.html"));
    EXPECT_FALSE(is_own_page("https://localhost/index.html"));
    EXPECT_FALSE(is_own_page("about:blank"));
    EXPECT_EQ(page_uri("flyout.html"), "mirevo://localhost/flyout.html");
}

TEST(EventListeners, AddRemoveAndLimits) {
    EventListeners listeners;
    const auto a = listeners.add("changed");
    const auto b = listeners.add("changed");
    ASSERT_TRUE(a && b);
    // Two registrations for one name get different ids, so removing the first leaves the second
    // listening.
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(listeners.listens("changed"));
    EXPECT_FALSE(listeners.listens("navigate"));
    EXPECT_TRUE(listeners.remove("changed", *a));
    EXPECT_FALSE(listeners.remove("changed", *a));
    // The id is live but belongs to "changed". Name and id must match together, and the failed
    // removal leaves the listener in place.
    EXPECT_FALSE(listeners.remove("navigate", *b));
    EXPECT_TRUE(listeners.listens("changed"));
    EXPECT_TRUE(listeners.remove("changed", *b));
    EXPECT_FALSE(listeners.listens("changed"));

    // Refused names are empty, hold a space or a quote, or run to 65 characters. Event names are
    // written into the delivery script, which is why their characters are restricted.
    EXPECT_FALSE(listeners.add("").has_value());
    EXPECT_FALSE(listeners.add("bad name").has_value());
    EXPECT_FALSE(listeners.add("x\");alert(1);//").has_value());
    EXPECT_FALSE(listeners.add(std::string(65, 'a')).has_value());

    // Starts from an empty set, since both earlier listeners were removed. Exactly max_listeners
    // must fit, so this also shows that refused names took up no place.
    for (std::size_t i = 0; i < EventListeners::max_listeners; ++i) ASSERT_TRUE(listeners.add("input").has_value());
    EXPECT_FALSE(listeners.add("input").has_value());
    listeners.clear();
    EXPECT_FALSE(listeners.listens("input"));
    EXPECT_TRUE(listeners.add("input").has_value());
}

TEST(EventDelivery, PayloadIsEscapedAsJson) {
    EXPECT_EQ(event_delivery_script("changed", nullptr), "window.__mvShellDeliver(\"changed\",null);");
    EXPECT_EQ(event_delivery_script("navigate", "phones"), "window.__mvShellDeliver(\"navigate\",\"phones\");");
    // The text holds a quote, a newline, U+2028 and the byte 0xff, which is not valid UTF-8. By
    // default nlohmann's dump throws on such a byte; here a script must still come out.
    const std::string script = event_delivery_script("input", json::array({{"text", "\");\n</script>\u2028\xff"}}));
    // A raw newline would end the JavaScript string literal early and break the script.
    EXPECT_EQ(script.find('\n'), std::string::npos);
    EXPECT_NE(script.find("\\\");\\n</script>"), std::string::npos);
    EXPECT_NE(script.find("\\u2028"), std::string::npos);
}

TEST(BridgeScript, PublishesTheBridgeThroughTheHandler) {
    const std::string_view script = bridge_user_script();
    EXPECT_NE(script.find("messageHandlers.mvInvoke"), std::string_view::npos);
    EXPECT_NE(script.find("'MVShell'"), std::string_view::npos);
    // The same function name that event_delivery_script calls, so the two have to change together.
    EXPECT_NE(script.find("__mvShellDeliver"), std::string_view::npos);
}

}  // namespace
}  // namespace mirevo

namespace mirevo {
namespace {

TEST(ReplyEnvelope, ValueOrErrorText) {
    EXPECT_EQ(reply_envelope(nlohmann::ordered_json(nullptr)), R"({"ok":null})");
    // ordered_json keeps insertion order, whereas plain json would sort "a" before "z".
    nlohmann::ordered_json view;
    view["z"] = 1;
    view["a"] = "x";
    EXPECT_EQ(reply_envelope(view), R"({"ok":{"z":1,"a":"x"}})");  // the reply's own key order
    EXPECT_EQ(reply_envelope(std::unexpected(std::string("command nope not found"))),
              R"({"err":"command nope not found"})");
    // The stray byte 0xff becomes U+FFFD, whose UTF-8 bytes are ef bf bd, instead of failing the
    // reply.
    EXPECT_EQ(reply_envelope(std::unexpected(std::string("bad \xff"))), "{\"err\":\"bad \xef\xbf\xbd\"}");
    // A value written beforehand goes inside as it was written.
    EXPECT_EQ(reply_envelope(written_json(R"({"en":{"k":"v"},"lang":"en"})")), R"({"ok":{"en":{"k":"v"},"lang":"en"}})");
}

// A command that throws on the event loop is answered with an error; the exception never
// reaches GLib (which would end the program).
TEST(DispatchCall, AnExceptionIsAnsweredAndKeptInside) {
    struct Case {
        const char* name;
        std::function<bool(CommandCall&)> dispatch;
        // What dispatch_call returns. A command that throws still counts as known, because a
        // dispatcher took it on; an empty dispatcher counts as unknown and is not called.
        bool known;
        std::optional<CommandReply> answer;  // none: unanswered here
    };
    const std::vector<Case> cases{
        {"answers", [](CommandCall& call) { call.reply.answer(nlohmann::ordered_json(1)); return true; }, true,
         CommandReply(nlohmann::ordered_json(1))},
        {"unknown", [](CommandCall&) { return false; }, false, std::nullopt},
        {"no dispatcher", nullptr, false, std::nullopt},
        {"throws", [](CommandCall&) -> bool { throw std::runtime_error("broken"); }, true,
         CommandReply(std::unexpected(std::string("command get_view failed")))},
        {"throws anything", [](CommandCall&) -> bool { throw 7; }, true,
         CommandReply(std::unexpected(std::string("command get_view failed")))},
        {"throws after answering", [](CommandCall& call) -> bool {
             // The answer given before the throw stands, and the failure does not add a second
             // one.
             call.reply.answer(nlohmann::ordered_json("done"));
             throw std::logic_error("late");
         }, true, CommandReply(nlohmann::ordered_json("done"))},
    };
    for (const Case& c : cases) {
        // Outlives the call below, because a slot dropped unanswered still sends a rejection into
        // this vector.
        std::vector<CommandReply> answers;
        {
            CommandCall call{"get_view", nlohmann::json::object(), "main",
                             ReplySlot([&answers](CommandReply reply) { answers.push_back(std::move(reply)); })};
            EXPECT_EQ(dispatch_call(c.dispatch, call), c.known) << c.name;
            if (c.answer) {
                ASSERT_EQ(answers.size(), 1U) << c.name;
                EXPECT_EQ(answers[0], *c.answer) << c.name;
            } else {
                // Checked while the call is alive: an unknown command leaves the slot open for the
                // caller to answer.
                EXPECT_TRUE(answers.empty()) << c.name;
            }
        }
    }
}

// A body that took the reply slot and then threw: the slot, dropped on the way out, rejects.
TEST(DispatchCall, ASlotTakenByAThrowingBodyStillRejects) {
    std::vector<CommandReply> answers;
    CommandCall call{"update_status", nlohmann::json::object(), "flyout",
                     ReplySlot([&answers](CommandReply reply) { answers.push_back(std::move(reply)); })};
    EXPECT_TRUE(dispatch_call([](CommandCall& c) -> bool {
        // Unwinding destroys this local slot, which rejects with unanswered_call. The usual
        // "command ... failed" text does not appear, since call.reply has already been moved from.
        ReplySlot taken = std::move(c.reply);
        throw std::runtime_error("broken");
    }, call));
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_EQ(answers[0], CommandReply(std::unexpected(std::string(unanswered_call))));
}

}  // namespace
}  // namespace mirevo
