// The program's proxy of the windows and the windows' process's server, linked over a real
// socketpair in one process, with fake windows under the server: the mirror the program reads,
// the one-way messages, the events, the pages' calls and their replies (late, from another
// thread, after the process has ended), the first data, the panics and the end.
#include "app/shell/windows_proxy.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <glib.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "app/shell/bridge.hpp"
#include "app/shell/loop_post.hpp"
#include "app/shell/windows_server.hpp"
#include "tests/support/glib_loop.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;

using test::run_until;

// Gives messages already under way time to arrive where there is no condition to wait for: 50
// turns of the loop that do not block, with half a millisecond between them, so at least 25 ms.
void run_a_while() {
    for (int i = 0; i < 50; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(500);
    }
}

// The windows under the server: what was asked of them, and a state the test sets.
class FakeWindows final : public WebWindows {
public:
    explicit FakeWindows(WebHost& host) : host_(host) {}
    // One request as the windows received it, with the user's time that the host reported at that
    // moment.
    struct Act {
        std::string what;
        std::string label;
        std::uint32_t time;
        bool operator==(const Act&) const = default;
    };
    std::vector<Act> acts;
    std::vector<std::tuple<std::string, nlohmann::json, std::optional<std::string>>> emitted;
    // Tests set this directly, and the acts below change it as real windows would. It is what the
    // server passes on to the proxy's mirror.
    WindowsState state;
    std::function<void(std::string_view, WindowEvent)> handler;

    std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload,
                                          std::optional<std::string_view> window) override {
        emitted.emplace_back(std::string(event), payload,
                             window ? std::optional<std::string>(std::string(*window)) : std::nullopt);
        return {};
    }
    void set_event_handler(std::function<void(std::string_view, WindowEvent)> h) override { handler = std::move(h); }
    bool exists(std::string_view label) const override { return state.windows.contains(label); }
    void show(std::string_view label) override { act("show", label, true); }
    void hide(std::string_view label) override { act("hide", label, false); }
    // An empty visibility leaves the state alone, and the minimised flag is not touched either:
    // only the request is recorded.
    void unminimise(std::string_view label) override { act("unminimise", label, std::nullopt); }
    // Focusing counts as showing, so a hidden window reads visible afterwards, as the proxy's
    // mirror also has it.
    void focus(std::string_view label) override { act("focus", label, true); }
    // An unknown window gives an empty answer, not false, so the two can be told apart.
    std::optional<bool> is_visible(std::string_view label) const override {
        const auto it = state.windows.find(label);
        return it == state.windows.end() ? std::nullopt : std::optional<bool>(it->second.visible);
    }
    std::optional<bool> is_minimised(std::string_view label) const override {
        const auto it = state.windows.find(label);
        return it == state.windows.end() ? std::nullopt : std::optional<bool>(it->second.minimised);
    }
    std::optional<double> scale_factor(std::string_view label) const override {
        const auto it = state.windows.find(label);
        return it == state.windows.end() ? std::nullopt : it->second.scale;
    }
    void set_size(std::string_view label, double width, double height) override {
        // The sizes are cut to whole numbers, which gives short text such as 320x480 to compare.
        act("size " + std::to_string(static_cast<int>(width)) + "x" + std::to_string(static_cast<int>(height)), label,
            std::nullopt);
    }
    void set_position(std::string_view label, std::int32_t x, std::int32_t y) override {
        // The coordinates are only recorded: whatever position is asked for, the window ends on
        // the second monitor, which gives the mirror a change to pick up.
        act("position " + std::to_string(x) + "," + std::to_string(y), label, std::nullopt);
        // Moved onto the second monitor.
        if (auto it = state.windows.find(label); it != state.windows.end()) it->second.monitor = WorkArea{1920, 0, 1280, 1024};
    }
    std::optional<WorkArea> current_monitor(std::string_view label) const override {
        const auto it = state.windows.find(label);
        return it == state.windows.end() ? std::nullopt : it->second.monitor;
    }
    std::optional<WorkArea> primary_monitor() const override { return state.primary; }
    void start_dragging(std::string_view label) override { act("drag", label, std::nullopt); }
    void time_first_draw(std::string_view label, std::chrono::steady_clock::time_point since) override {
        // The raw tick count is kept, so a test can see that the time point crossed the link
        // unchanged.
        act("draw " + std::to_string(since.time_since_epoch().count()), label, std::nullopt);
    }

    // What the windows do of themselves (a page's hide, the window manager).
    void change(std::string_view label, bool visible, WindowEvent event) {
        // The state is changed before the handler hears of it, so whoever reads the windows from
        // inside the handler sees the new one. A label not yet known gets an entry here.
        state.windows[std::string(label)].visible = visible;
        if (handler) handler(label, event);
    }

private:
    void act(std::string what, std::string_view label, std::optional<bool> visible) {
        // The time is read here, during the call, because the host has the user's time only while
        // it handles a message; read later it would be 0.
        acts.push_back({std::move(what), std::string(label), host_.event_time()});
        // An act on an unknown window is still recorded but creates no window.
        if (auto it = state.windows.find(label); visible && it != state.windows.end()) it->second.visible = *visible;
    }
    // Kept by reference, so the server must outlive these windows; the fixture declares it before
    // them and resets it after them.
    WebHost& host_;
};

// What a test sets and reads on the program's side. The proxy owns its host, so these parts live
// outside it, where they can be changed after the connect and read after the proxy has gone.
struct ProgramSide {
    CommandDispatch dispatch;
    std::vector<std::pair<std::string, std::string>> panics;
    std::uint32_t time = 0;
};

class TestProxyHost final : public WindowsProxyHost {
public:
    explicit TestProxyHost(ProgramSide& side) : side_(side) {}
    // Handed out by reference, so a dispatcher that a test sets after the connect is the one that
    // later calls use.
    const CommandDispatch& dispatch() const noexcept override { return side_.dispatch; }
    bool on_main_thread() const noexcept override { return std::this_thread::get_id() == main_; }
    void post_to_main(std::function<void()> work) noexcept override {
        // Work posted from another thread runs only when the test turns the default loop, so a
        // test that waits for its effect has to run that loop.
        post_to_default_loop(std::move(work));
    }
    void report_panic(const std::string& thread, const std::string& what) noexcept override {
        side_.panics.emplace_back(thread, what);
    }
    std::uint32_t event_time() const noexcept override { return side_.time; }

private:
    ProgramSide& side_;
    // Taken when the host is made, so it must be made on the thread that runs the loop.
    std::thread::id main_ = std::this_thread::get_id();
};

// Both sides have to give the same build for a link to come about; the value itself need not be
// the real one.
constexpr std::string_view build = "9.9.9/3";

// A socket pair whose far end has already said the windows' process's hello, which then
// waits in the socket for the proxy's connect; both ends empty when it could not be made.
using FdPair = std::pair<platform::UniqueFd, platform::UniqueFd>;

// Lets one thread play both sides: the hello is already buffered in the socket, so the connect
// finds its answer without a server running.
FdPair pair_with_hello() {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return FdPair();
    // Owned from here on, so the early return below closes both ends.
    platform::UniqueFd ours(fds[0]);
    platform::UniqueFd theirs(fds[1]);
    auto hello = encode_frame({{"t", "hello"}, {"build", build}, {"state", nlohmann::json::object()}});
    // A short write counts as a failure: the reader would wait for the rest of a frame that never
    // comes.
    if (!hello || ::write(theirs.get(), hello->data(), hello->size()) != static_cast<ssize_t>(hello->size())) return FdPair();
    return {std::move(ours), std::move(theirs)};
}

// Both windows start hidden. The flyout has scale 2.0 and the main window 1.0, so an answer taken
// from the wrong window shows.
WindowsState two_windows() {
    WindowsState state;
    state.windows["main"] = {false, false, 1.0, WorkArea{0, 0, 1920, 1040}};
    state.windows["flyout"] = {false, false, 2.0, WorkArea{0, 0, 1920, 1040}};
    state.primary = WorkArea{0, 0, 1920, 1040};
    return state;
}

// Both sides of one link: the server with its fake windows, and the proxy.
class Linked : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2] = {-1, -1};
        // A fatal failure here or further down keeps the test's body from running, so the bodies
        // use the server and the proxy without checking them.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        platform::UniqueFd program_end(fds[0]);
        platform::UniqueFd windows_end(fds[1]);
        // One thread holds both ends: the server's start frame is put in first, then its
        // hello waits in the socket for the proxy's connect (whose own start the server reads
        // later, and leaves).
        auto start = encode_frame({{"t", "start"}, {"texts", {{"window.ended.title", "Ended"}}}, {"dark", true}});
        // Without it the accept below would wait its two seconds for a start that this same thread
        // had not sent.
        ASSERT_EQ(::write(program_end.get(), start->data(), start->size()), static_cast<ssize_t>(start->size()));
        auto server = WindowsServer::accept(
            std::move(windows_end), 2s, [this](bool dark) { dark_.push_back(dark); },
            [this](const std::string& why) { server_ended_ = why; });
        // The preference came with the start, before any window was built.
        EXPECT_EQ(dark_, std::vector<bool>{true});
        ASSERT_TRUE(server.has_value()) << server.error();
        server_ = std::move(*server);
        // The windows need the server as their host, so they come after it; their state is filled
        // in before serve, whose hello carries that state to the proxy.
        windows_ = std::make_unique<FakeWindows>(*server_);
        windows_->state = two_windows();
        server_->serve(*windows_, build);
        // Connects after serve, when the hello is already in the socket; the other order would
        // leave this thread waiting for itself.
        auto proxy = WindowsProxy::connect(std::move(program_end), std::make_unique<TestProxyHost>(side_), build,
                                           nlohmann::json::object(), false, "", 2s,
                                           [this](const std::string& why) { proxy_ended_ = why; });
        ASSERT_TRUE(proxy.has_value()) << proxy.error();
        proxy_ = std::move(*proxy);
        proxy_->set_event_handler([this](std::string_view label, WindowEvent event) {
            // Notes what the mirror says at the moment the event arrives, which lets a test tell a
            // mirror updated before its event from one updated after. An unknown window is noted
            // as hidden.
            events_.emplace_back(std::string(label), event, proxy_->is_visible(label).value_or(false));
        });
        // Lets the messages of the connect itself pass, so that a test starts with a quiet link.
        run_a_while();
    }

    // A page's call of a program command, as the bridge makes it.
    std::shared_ptr<std::optional<CommandReply>> call(std::string command, nlohmann::json args = nlohmann::json::object()) {
        // Shared with the reply slot, since the answer may come long after this returns; it stays
        // empty until then.
        auto answer = std::make_shared<std::optional<CommandReply>>();
        CommandCall made{std::move(command), std::move(args), "main",
                         ReplySlot([answer](CommandReply reply) { *answer = std::move(reply); })};
        // The server takes the call at once even for a command nobody knows, because only the
        // program can tell; that refusal comes back later as the reply.
        EXPECT_TRUE(dispatch_call(server_->dispatch(), made));
        return answer;
    }

    // Declared first, so it is destroyed after the proxy, whose host refers to it.
    ProgramSide side_;
    std::unique_ptr<WindowsServer> server_;
    std::unique_ptr<FakeWindows> windows_;
    std::unique_ptr<WindowsProxy> proxy_;
    std::optional<std::string> server_ended_;
    // The first entry is the true sent with the start in SetUp; later ones follow from set_dark.
    std::vector<bool> dark_;
    std::optional<std::string> proxy_ended_;
    std::vector<std::tuple<std::string, WindowEvent, bool>> events_;
};

TEST_F(Linked, TheMirrorHoldsTheWindowsAsTheirProcessSaidAtItsHello) {
    EXPECT_TRUE(proxy_->exists("main"));
    EXPECT_TRUE(proxy_->exists("flyout"));
    EXPECT_FALSE(proxy_->exists("other"));
    // An empty optional does not equal false, so this also shows that the mirror knows the window.
    EXPECT_EQ(proxy_->is_visible("main"), false);
    EXPECT_EQ(proxy_->is_visible("other"), std::nullopt);
    EXPECT_EQ(proxy_->is_minimised("other"), std::nullopt);
    EXPECT_EQ(proxy_->scale_factor("flyout"), 2.0);
    EXPECT_EQ(proxy_->current_monitor("main"), (WorkArea{0, 0, 1920, 1040}));
    EXPECT_EQ(proxy_->primary_monitor(), (WorkArea{0, 0, 1920, 1040}));
}

TEST_F(Linked, ShowAndHideChangeTheMirrorAtOnceAndReachTheWindowsWithTheUsersTime) {
    // The time goes along with the message: the host's value is back at 0 before the loop runs,
    // and the show must still arrive with 4242.
    side_.time = 4242;
    proxy_->show("flyout");
    EXPECT_EQ(proxy_->is_visible("flyout"), true);  // before the process has said anything
    side_.time = 0;
    // The main window was hidden already, so the visible state below can come only from the focus,
    // with no loop turn in between.
    proxy_->hide("main");
    proxy_->focus("main");
    EXPECT_EQ(proxy_->is_visible("main"), true);
    ASSERT_TRUE(run_until([&] { return windows_->acts.size() == 3; }));
    EXPECT_EQ(windows_->acts[0], (FakeWindows::Act{"show", "flyout", 4242}));
    EXPECT_EQ(windows_->acts[1], (FakeWindows::Act{"hide", "main", 0}));
    EXPECT_EQ(windows_->acts[2], (FakeWindows::Act{"focus", "main", 0}));
    // Outside a message the windows' host has no user's time.
    EXPECT_EQ(server_->event_time(), 0u);
}

TEST_F(Linked, TheOneWayMessagesReachTheWindowsInOrder) {
    // The five different requests are sent before the loop turns once, so the order found at the
    // far end is the link's own.
    proxy_->set_size("flyout", 320, 480);
    proxy_->set_position("flyout", -10, 2000);
    proxy_->unminimise("main");
    proxy_->start_dragging("flyout");
    const auto since = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(123456789));
    proxy_->time_first_draw("main", since);
    ASSERT_TRUE(run_until([&] { return windows_->acts.size() == 5; }));
    std::vector<std::string> what;
    for (const auto& act : windows_->acts) what.push_back(act.what + " " + act.label);
    EXPECT_EQ(what, (std::vector<std::string>{"size 320x480 flyout", "position -10,2000 flyout", "unminimise main",
                                              "drag flyout",
                                              "draw " + std::to_string(since.time_since_epoch().count()) + " main"}));
    // The move took the flyout to another monitor: the mirror has it once the process said so.
    ASSERT_TRUE(run_until([&] { return proxy_->current_monitor("flyout") == WorkArea{1920, 0, 1280, 1024}; }));
}

TEST_F(Linked, AWindowsOwnChangeReachesTheMirrorBeforeItsEvent) {
    proxy_->show("flyout");
    // The show has to arrive first. Handled after the change below, it would make the flyout
    // visible again and spoil the state under test.
    ASSERT_TRUE(run_until([&] { return windows_->acts.size() == 1; }));
    // The page hides its flyout: the program's handler reads it hidden.
    windows_->change("flyout", false, WindowEvent::Other);
    // The main window was hidden from the start, so this one brings an event without a change of
    // visibility.
    windows_->change("main", false, WindowEvent::CloseRequested);
    ASSERT_TRUE(run_until([&] { return events_.size() == 2; }));
    // The last part is what the mirror said inside the handler: false, although the program's own
    // show had set it to true.
    EXPECT_EQ(events_[0], std::make_tuple(std::string("flyout"), WindowEvent::Other, false));
    EXPECT_EQ(events_[1], std::make_tuple(std::string("main"), WindowEvent::CloseRequested, false));
    EXPECT_EQ(proxy_->is_visible("flyout"), false);
}

TEST_F(Linked, EventsForTheWindowsGoToTheirPagesAndAnUnknownWindowIsRefused) {
    ASSERT_TRUE(proxy_->emit("changed", {{"phones", 2}}, std::nullopt).has_value());
    ASSERT_TRUE(proxy_->emit("navigate", "about", std::optional<std::string_view>("main")).has_value());
    // Refused at once from the mirror, and nothing is sent: the windows below receive two events,
    // not three.
    const auto refused = proxy_->emit("navigate", "about", std::optional<std::string_view>("nowhere"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("nowhere"), std::string::npos);
    ASSERT_TRUE(run_until([&] { return windows_->emitted.size() == 2; }));
    EXPECT_EQ(windows_->emitted[0], std::make_tuple(std::string("changed"), nlohmann::json{{"phones", 2}},
                                                    std::optional<std::string>()));
    EXPECT_EQ(windows_->emitted[1],
              std::make_tuple(std::string("navigate"), nlohmann::json("about"), std::optional<std::string>("main")));
    // A page's own event goes to its windows without a round trip.
    ASSERT_TRUE(server_->events().emit("input-hidden", nullptr, std::nullopt).has_value());
    // Checked without turning the loop, which proves that the event did not travel through the
    // program.
    EXPECT_EQ(windows_->emitted.size(), 3u);
}

TEST_F(Linked, APagesCallRunsThroughTheProgramsDispatcherAndItsReplyKeepsItsOrder) {
    std::vector<std::string> seen;
    side_.dispatch = [&seen](CommandCall& call) {
        seen.push_back(call.command + " " + call.window + " " + call.arguments.dump());
        if (call.command == "get_view") {
            // An ordered object, with its keys put in against the alphabet: plain json would sort
            // them and the page would get alpha first.
            nlohmann::ordered_json view;
            view["zeta"] = 1;
            view["alpha"] = "<b>&";
            call.reply.answer(view);
        } else if (call.command == "fails") {
            call.reply.answer(std::unexpected(std::string("it failed")));
        } else {
            // Returning false with the reply left unanswered means that the command is unknown;
            // the page then gets the unknown_command error.
            return false;
        }
        return true;
    };
    auto view = call("get_view", {{"full", true}});
    auto failed = call("fails");
    auto unknown = call("no_such_command");
    ASSERT_TRUE(run_until([&] { return *view && *failed && *unknown; }));
    // The window name comes with the call, and the three calls arrive in the order they were made.
    EXPECT_EQ(seen, (std::vector<std::string>{"get_view main {\"full\":true}", "fails main {}",
                                              "no_such_command main {}"}));
    ASSERT_TRUE(view->value().has_value());
    // Compared as text, because comparing parsed values could miss a changed order of keys.
    EXPECT_EQ(reply_json_text(**view), R"({"zeta":1,"alpha":"<b>&"})");
    EXPECT_EQ(**failed, CommandReply(std::unexpected(std::string("it failed"))));
    EXPECT_EQ(**unknown, CommandReply(std::unexpected(unknown_command("no_such_command"))));
}

TEST_F(Linked, AReplyThatComesLaterFromAnotherThreadReachesItsCall) {
    std::vector<ReplySlot> held;
    side_.dispatch = [&held](CommandCall& call) {
        // Moving the slot out keeps the call open after the dispatcher has returned; returning
        // true only says that the call was taken.
        held.push_back(std::move(call.reply));
        return true;
    };
    auto first = call("slow");
    auto second = call("slow");
    ASSERT_TRUE(run_until([&] { return held.size() == 2; }));
    // Answered out of order, one from a thread of its own.
    held[1].answer(nlohmann::ordered_json(2));
    // Joined at once, so the thread is over before the loop turns; its reply still has to go
    // through the main loop to be sent.
    std::thread([&] { held[0].answer(nlohmann::ordered_json(1)); }).join();
    ASSERT_TRUE(run_until([&] { return *first && *second; }));
    // The values match the order of the calls, not that of the answers: the second call was
    // answered first and must still get 2.
    EXPECT_EQ(reply_json_text(**first), "1");
    EXPECT_EQ(reply_json_text(**second), "2");
}

TEST_F(Linked, AReplyAfterTheProcessEndedIsDroppedAndACallLeftWaitingThereIsRejected) {
    std::vector<ReplySlot> held;
    side_.dispatch = [&held](CommandCall& call) {
        held.push_back(std::move(call.reply));
        return true;
    };
    auto waiting = call("slow");
    auto late = call("slow");
    ASSERT_TRUE(run_until([&] { return held.size() == 2; }));
    // The process goes (a crash): its calls still waiting are rejected there, and the
    // program is told once.
    windows_.reset();
    // Goes after the windows, which hold a reference to it. Its end closes the socket, and that is
    // how the proxy learns of it.
    server_.reset();
    ASSERT_TRUE(run_until([&] { return proxy_ended_.has_value(); }));
    EXPECT_NE(proxy_ended_->find("closed the link"), std::string::npos) << *proxy_ended_;
    // Rejected on the windows' side, with no word from the program, whose slots are both still
    // unanswered here.
    EXPECT_EQ(**waiting, CommandReply(std::unexpected(std::string(unanswered_call))));
    EXPECT_FALSE(proxy_->linked());
    // The program's answers come after: dropped, from this thread and another, with the proxy
    // still there and once it has gone.
    held[0].answer(nlohmann::ordered_json(1));
    std::thread([&] { held[1].answer(nlohmann::ordered_json(2)); }).join();
    proxy_.reset();
    // Anything the two answers posted to the loop runs here, when the proxy no longer exists.
    run_a_while();
    EXPECT_EQ(side_.panics.size(), 0u);
    (void)late;
}

TEST_F(Linked, APagesFirstDataComesFromTheProgramsDispatcher) {
    side_.dispatch = [](CommandCall& call) {
        // The name holds a closing script tag, which would end the page's script element early if
        // it were written out as it is.
        if (call.command == "get_view") call.reply.answer(nlohmann::ordered_json{{"name", "</script>"}});
        return call.command == "get_view";
    };
    std::optional<std::string> element;
    server_->first_data("/index.html", "main", [&element](std::string made) { element = std::move(made); });
    // Unlike the data sent with a start, this has to be asked of the program, so the element
    // arrives only after the loop has turned.
    ASSERT_TRUE(run_until([&] { return element.has_value(); }));
    EXPECT_NE(element->find("mv-first"), std::string::npos) << *element;
    EXPECT_NE(element->find("get_view"), std::string::npos) << *element;
    // The quote tells the two apart: the element's own closing tag has none after it, while the
    // name written raw inside its string would.
    EXPECT_EQ(element->find("</script>\""), std::string::npos) << *element;  // written as data
}

TEST_F(Linked, APanicInTheWindowsIsReportedByTheProgramAndTheTextsCameAtTheStart) {
    // The exception itself cannot cross to another process; its thread name and its text do.
    server_->report_panic("main", std::make_exception_ptr(std::runtime_error("boom")));
    ASSERT_TRUE(run_until([&] { return !side_.panics.empty(); }));
    EXPECT_EQ(side_.panics[0], std::make_pair(std::string("main"), std::string("boom")));
    EXPECT_EQ(server_->text("window.ended.title"), "Ended");
    // A key that did not come with the start is given back as it is, so a missing text still shows
    // something.
    EXPECT_EQ(server_->text("not.sent"), "not.sent");
}

TEST_F(Linked, TheDesktopsDarkPreferenceFollowsTheProgramsInOrder) {
    proxy_->set_dark(false);
    proxy_->set_dark(true);
    proxy_->set_dark(false);
    // Four, counting the true from the start. Equal values are not merged and the last one does
    // not replace those before it.
    ASSERT_TRUE(run_until([&] { return dark_.size() == 4; }));
    EXPECT_EQ(dark_, (std::vector<bool>{true, false, true, false}));
}

TEST_F(Linked, TheProxysEndTellsTheProcessToEnd) {
    proxy_.reset();
    // The process learns of it only from the link's end, since the test sends it no message.
    ASSERT_TRUE(run_until([&] { return server_ended_.has_value(); }));
    EXPECT_FALSE(proxy_ended_);  // its own end is not reported to it
}

// The program's start names the window about to show (its page is built first), and the
// process reads it with the preference, before any window is built.
TEST(WindowsProxy, TheStartNamesTheWindowAboutToShow) {
    struct Case {
        const char* first;
        bool dark;
    };
    for (const Case& c : {Case{"flyout", true}, Case{"main", false}, Case{"", false}}) {
        SCOPED_TRACE(c.first);
        auto [ours, theirs] = pair_with_hello();
        ASSERT_TRUE(ours.get() >= 0 && theirs.get() >= 0);
        ProgramSide side;
        // With the hello waiting, this returns before any server exists; the start it writes stays
        // in the socket for the accept below.
        auto proxy = WindowsProxy::connect(std::move(ours), std::make_unique<TestProxyHost>(side), build,
                                           nlohmann::json::object(), c.dark, c.first, 2s, [](const std::string&) {});
        ASSERT_TRUE(proxy.has_value()) << proxy.error();
        std::vector<bool> dark;
        auto server = WindowsServer::accept(
            std::move(theirs), 2s, [&dark](bool value) { dark.push_back(value); }, [](const std::string&) {});
        ASSERT_TRUE(server.has_value()) << server.error();
        EXPECT_EQ((*server)->first_window(), c.first);
        // Exactly one value, already there when accept returns, with no turn of the loop.
        EXPECT_EQ(dark, std::vector<bool>{c.dark});
    }
}

// The page of the window about to show is served with first data that came with the start,
// made by the program's dispatcher: no question crosses the link for it. Any other page, or
// that page's next load, asks the program.
TEST(WindowsProxy, TheFirstWindowsPageHasItsDataFromTheStart) {
    struct Case {
        const char* first;
        const char* path;
        const char* window;
        // Whether the data must be there without asking the program.
        bool at_once;
    };
    // Both the path and the window have to fit the one named at the start: the fourth row has the
    // right page but another window, and is not served. With no window named, nothing is sent
    // ahead.
    const Case cases[] = {
        {"main", "/index.html", "main", true},
        {"flyout", "/flyout.html", "flyout", true},
        {"main", "/flyout.html", "flyout", false},
        {"main", "/index.html", "flyout", false},
        {"", "/index.html", "main", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " " + c.path + " " + c.window);
        auto [ours, theirs] = pair_with_hello();
        ASSERT_TRUE(ours.get() >= 0 && theirs.get() >= 0);
        ProgramSide side;
        // Set before the connect, because the data for the start is made during it; a dispatcher
        // set later would come too late.
        side.dispatch = [](CommandCall& call) {
            if (call.command == "get_view") call.reply.answer(nlohmann::ordered_json{{"name", "at the start"}});
            return call.command == "get_view";
        };
        auto proxy = WindowsProxy::connect(std::move(ours), std::make_unique<TestProxyHost>(side), build,
                                           nlohmann::json::object(), false, c.first, 2s, [](const std::string&) {});
        ASSERT_TRUE(proxy.has_value()) << proxy.error();
        auto server = WindowsServer::accept(std::move(theirs), 2s, nullptr, [](const std::string&) {});
        ASSERT_TRUE(server.has_value()) << server.error();
        // Asked with the loop not running: only data already here can answer.
        std::optional<std::string> element;
        (*server)->first_data(c.path, c.window, [&element](std::string made) { element = std::move(made); });
        EXPECT_EQ(element.has_value(), c.at_once);
        // In the other rows the question stays unanswered, as the loop is never turned.
        if (!c.at_once) continue;
        EXPECT_NE(element->find("at the start"), std::string::npos) << *element;
        std::optional<std::string> again;
        (*server)->first_data(c.path, c.window, [&again](std::string made) { again = std::move(made); });
        // The data is given out once. A second load of the same page has to ask, so it does not
        // show the state from the start again.
        EXPECT_FALSE(again.has_value());
    }
}

// A process that answers the start with something else, or of another build, is refused.
TEST(WindowsProxy, AProcessThatDoesNotSayItsHelloAsThisBuildIsRefused) {
    struct Case {
        const char* name;
        std::optional<nlohmann::json> first;  // none: the process has ended already
        std::string says;
    };
    // A hello without a build is refused like a wrong one, with an empty name in the message. Only
    // the build and the kind of the first frame differ here, so each refusal has one cause.
    const Case cases[] = {
        {"another build", nlohmann::json{{"t", "hello"}, {"build", "1.0.0/3"}}, "of another build (1.0.0/3, not 9.9.9/3)"},
        {"no build", nlohmann::json{{"t", "hello"}}, "of another build (, not 9.9.9/3)"},
        {"something else", nlohmann::json{{"t", "state"}}, "said something else first"},
        {"gone", std::nullopt, "cannot be reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        platform::UniqueFd theirs(fds[1]);
        if (c.first) {
            auto frame = encode_frame(*c.first);
            ASSERT_EQ(::write(theirs.get(), frame->data(), frame->size()), static_cast<ssize_t>(frame->size()));
        } else {
            // Closing the far end before the connect stands for a process that has already ended.
            theirs.reset();
        }
        ProgramSide side;
        auto proxy = WindowsProxy::connect(platform::UniqueFd(fds[0]), std::make_unique<TestProxyHost>(side), build,
                                           nlohmann::json::object(), false, "", 2s, [](const std::string&) {});
        ASSERT_FALSE(proxy.has_value());
        EXPECT_NE(proxy.error().find(c.says), std::string::npos) << proxy.error();
    }
}

TEST(WindowsProxy, AProcessThatSaysNothingInTimeIsRefused) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Kept open but silent until the test ends, so the connect fails by its time limit of 30 ms
    // and not by a closed link.
    platform::UniqueFd theirs(fds[1]);
    ProgramSide side;
    auto proxy = WindowsProxy::connect(platform::UniqueFd(fds[0]), std::make_unique<TestProxyHost>(side), build,
                                       nlohmann::json::object(), false, "", 30ms, [](const std::string&) {});
    ASSERT_FALSE(proxy.has_value());
    EXPECT_NE(proxy.error().find("in time"), std::string::npos) << proxy.error();
}

TEST(WindowsState, ReadsBackAsWrittenAndLeavesOutWhatIsMistyped) {
    const WindowsState state = two_windows();
    EXPECT_EQ(state_from_json(state_json(state)), state);
    WindowsState none;
    EXPECT_EQ(state_from_json(state_json(none)), none);
    // Wrong in several places at once: a flag and a scale given as text, a monitor with only its
    // x, and a window that is a number.
    const nlohmann::json odd = {{"windows", {{"main", {{"visible", "yes"}, {"scale", "2"}, {"monitor", {{"x", 1}}}}},
                                             {"flyout", 3}}},
                                {"primary", nullptr}};
    const WindowsState read = state_from_json(odd);
    // The flyout is dropped because it is not an object, while the main window stays, since only
    // its fields are wrong.
    ASSERT_EQ(read.windows.size(), 1u);
    // Each mistyped field falls back to its default on its own, so the result equals a newly made
    // window.
    EXPECT_EQ(read.windows.at("main"), WindowsState::Window{});
    EXPECT_EQ(read.primary, std::nullopt);
    EXPECT_EQ(state_from_json("not an object"), WindowsState{});
}

}  // namespace
}  // namespace mirevo
