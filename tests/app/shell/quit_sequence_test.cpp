/*
 * Checks the quit from both sides. First shut_down is run against a host that only records, which
 * pins the order of the steps and shows how an unanswered or failed send changes the waits. Then
 * close_server_for_quit is run on a real server with a fake clock, to see what it does to the
 * pairing window, the sessions and the events sent out. The last test follows a phone's stamp to
 * the file when the background save has not run.
 */
#include "app/shell/quit_sequence.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/server/pairing_window.hpp"
#include "core/server/server.hpp"
#include "core/server/session_table.hpp"
#include "core/store/phone_store.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_sealer.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;

// Records every step and every wait, and answers the two sends as told.
class RecordingQuitHost final : public QuitHost {
public:
    // Replies puts the answer in the channel before the wait begins, NeverAnswers leaves the
    // channel open and silent, and SendFails gives no receiver, so there is nothing to wait on.
    enum class Answer { Replies, NeverAnswers, SendFails };
    Answer input = Answer::Replies;
    Answer telemetry = Answer::Replies;
    std::vector<std::string> steps;

    void close_server() override { steps.push_back("close_server"); }
    void wait_for_sessions(std::chrono::nanoseconds limit) override {
        // The limit becomes part of the step's text, so the tables check the time allowed as well
        // as the order.
        steps.push_back("sessions " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    }
    std::optional<ReplyReceiver> send_input_sync() override { return send("input_sync", input); }
    void end_telemetry_sessions() override { steps.push_back("end_telemetry_sessions"); }
    std::optional<ReplyReceiver> send_telemetry_flush() override { return send("telemetry_flush", telemetry); }
    void request_exit(int code) override { steps.push_back("exit " + std::to_string(code)); }
    ReplyWait wait(ReplyReceiver& receiver, std::chrono::nanoseconds limit) override {
        steps.push_back("wait " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
        // A reply that is already there comes back at once; one that never comes is
        // reported as timed out without spending the real time.
        const ReplyWait now = receiver.wait_for(0ns);
        // Whatever else the channel reports is turned into a timeout, so the sequence under test
        // sees only two outcomes.
        return now == ReplyWait::Replied ? now : ReplyWait::TimedOut;
    }

private:
    // Keeps the unanswered senders alive as long as the host: a sender destroyed at the end of
    // send() would be a gone thread, not a silent one.
    std::vector<ReplySender> pending_;
    std::optional<ReplyReceiver> send(const char* name, Answer answer) {
        // Recorded before the outcome is known, so a failed send still shows as a step, with no
        // wait after it.
        steps.push_back(name);
        if (answer == Answer::SendFails) return std::nullopt;
        auto [sender, receiver] = make_reply_channel();
        if (answer == Answer::Replies) {
            sender.send();
        } else {
            pending_.push_back(std::move(sender));
        }
        // A structured binding is not moved implicitly on return, so the move has to be written
        // out.
        return std::move(receiver);
    }
};

struct OrderCase {
    const char* name;
    RecordingQuitHost::Answer input;
    RecordingQuitHost::Answer telemetry;
    std::vector<std::string> steps;
};

class QuitOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(QuitOrderTest, StepsRunInOrderAndEndWithExitZero) {
    RecordingQuitHost host;
    host.input = GetParam().input;
    host.telemetry = GetParam().telemetry;
    shut_down(host);
    EXPECT_EQ(host.steps, GetParam().steps);
}

using A = RecordingQuitHost::Answer;
// The first two rows are equal on purpose: a silent thread changes nothing in the order, it only
// uses up its limit. A failed send drops its own wait and no other step. The limits add up to 2000
// + 2000 + 2000 ms, so these waits hold up a quit for about six seconds at most.
INSTANTIATE_TEST_SUITE_P(
    Answers, QuitOrderTest,
    ::testing::Values(
        OrderCase{"BothAnswer", A::Replies, A::Replies,
                  {"close_server", "sessions 2000", "input_sync", "wait 2000", "end_telemetry_sessions", "telemetry_flush", "wait 2000",
                   "exit 0"}},
        OrderCase{"SilentInputThreadCostsOneWait", A::NeverAnswers, A::Replies,
                  {"close_server", "sessions 2000", "input_sync", "wait 2000", "end_telemetry_sessions", "telemetry_flush", "wait 2000",
                   "exit 0"}},
        OrderCase{"GoneInputThreadIsNotWaitedFor", A::SendFails, A::Replies,
                  {"close_server", "sessions 2000", "input_sync", "end_telemetry_sessions", "telemetry_flush", "wait 2000", "exit 0"}},
        OrderCase{"GoneSenderIsNotWaitedFor", A::Replies, A::SendFails,
                  {"close_server", "sessions 2000", "input_sync", "wait 2000", "end_telemetry_sessions", "telemetry_flush", "exit 0"}},
        OrderCase{"NothingAnswers", A::SendFails, A::SendFails,
                  {"close_server", "sessions 2000", "input_sync", "end_telemetry_sessions", "telemetry_flush", "exit 0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A repeated quit must still reach the exit request, even when the earlier run has done all the
// steps before it.
TEST(QuitSequence, SecondRunAsksForTheExitAgain) {
    RecordingQuitHost host;
    shut_down(host);
    shut_down(host);
    EXPECT_EQ(std::count(host.steps.begin(), host.steps.end(), "exit 0"), 2);
}

// A real server in a temporary folder, with a fake clock and sealer.
class QuitServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep runs side by side out of each other's folder. A
        // parameterised test's name holds a slash, so the path can be nested, which is why
        // create_directories is used below.
        folder = std::filesystem::temp_directory_path() /
                 ("mirevo-quit-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run under the same process id may have left, so the store starts
        // empty.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        auto channel = make_input_channel();
        // Kept for the whole test so that the receiving end of the server's input channel stays
        // open.
        input = std::move(channel.receiver);
        PhoneStore store{folder, {}, std::make_shared<platform::FakeSealer>()};
        ServerConfig config;
        config.pc_name = "PC";
        auto created = create_server(config, std::move(store), channel.sender, clock);
        ASSERT_TRUE(created.has_value()) << created.error();
        server = *created;
        // Subscribed before the test's body runs, so the events it causes can be read afterwards
        // with drain().
        events.emplace(subscribe_events(*server));
    }
    void TearDown() override {
        // The subscription goes before the server it came from, and the folder goes last, once the
        // fixture has let go of the server whose store lies there.
        events.reset();
        server.reset();
        std::filesystem::remove_all(folder);
    }

    // A session entry as an attached, announced session leaves it.
    ControlReceiver attach(const std::string& phone_id, std::uint64_t number) {
        // The session gets the sending end and the test the receiving one, which is how a test
        // sees the code a session was closed with.
        auto [sender, receiver] = make_control_slot();
        auto state = server->state.lock();
        state->sessions.emplace(phone_id,
                                Session{phone_id, nullptr, std::move(sender), new_session_input(number), number, nullptr, true});
        return std::move(receiver);
    }

    // Takes what is queued and returns without waiting. Anything received that is not an event is
    // passed over.
    std::vector<ServerEvent> drain() {
        std::vector<ServerEvent> out;
        while (auto received = events->try_receive()) {
            if (auto* event = std::get_if<ServerEvent>(&*received)) out.push_back(*event);
        }
        return out;
    }

    // Gives the reason of the first pairing result in the list, or nothing if there is none, so a
    // test must drain older events before the step it checks.
    std::optional<std::string> pairing_result(const std::vector<ServerEvent>& list) {
        for (const ServerEvent& e : list) {
            if (auto* r = std::get_if<ServerEvent::PairingResult>(&e.value)) return r->reason;
        }
        return std::nullopt;
    }

    std::filesystem::path folder;
    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
    InputReceiver input;
    std::shared_ptr<Server> server;
    std::optional<BroadcastReceiver<ServerEvent>> events;
};

TEST_F(QuitServerTest, ClosesServerSoNoPairingWindowOpensAfterwards) {
    close_server_for_quit(*server);
    // The lock is a temporary and is let go at the end of this statement, before the next call
    // works on the same server.
    EXPECT_TRUE(server->state.lock()->closed);
    open_pairing_window(*server, WindowOpener::User);
    EXPECT_FALSE(server->state.lock()->window.deadline.has_value());
}

struct WindowCase {
    const char* name;
    std::chrono::seconds elapsed;  // since the window opened (it lives 300 s)
    const char* reason;
};

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class QuitWindowTest : public QuitServerTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(QuitWindowTest, OpenPairingWindowEndsWithItsReason) {
    // The events of the opening are drained next, so the result found later can only come from the
    // time after it.
    open_pairing_window(*server, WindowOpener::User);
    (void)drain();
    clock->advance(GetParam().elapsed);
    close_server_for_quit(*server);
    EXPECT_EQ(pairing_result(drain()), std::optional<std::string>(GetParam().reason));
    EXPECT_FALSE(server->state.lock()->window.deadline.has_value());
}

// The deadline itself already counts as past: a window of 300 s closed at 299 s ends as "closed",
// at exactly 300 s as "expired".
INSTANTIATE_TEST_SUITE_P(Deadlines, QuitWindowTest,
                         ::testing::Values(WindowCase{"BeforeDeadline", 299s, "closed"},
                                           WindowCase{"AtDeadline", 300s, "expired"},
                                           WindowCase{"AfterDeadline", 400s, "expired"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuitServerTest, NoWindowNoPairingResult) {
    close_server_for_quit(*server);
    EXPECT_EQ(pairing_result(drain()), std::nullopt);
}

TEST_F(QuitServerTest, EverySessionIsClosedWithQuit) {
    // The receivers are held to the end of the test, since the close codes are read from them
    // after the sessions have left the table.
    ControlReceiver first = attach("aaaa", 1);
    ControlReceiver second = attach("bbbb", 2);
    close_server_for_quit(*server);

    EXPECT_TRUE(server->state.lock()->sessions.empty());
    EXPECT_EQ(first.poll(), CloseCode::Other);  // the session tells its phone "quit"
    EXPECT_EQ(second.poll(), CloseCode::Other);
    std::vector<ServerEvent::SessionEnded> ended;
    for (const ServerEvent& e : drain()) {
        // Copied out, because the drained list lives only as long as the loop.
        if (auto* s = std::get_if<ServerEvent::SessionEnded>(&e.value)) ended.push_back(*s);
    }
    ASSERT_EQ(ended.size(), 2u);
    for (const auto& e : ended) EXPECT_EQ(e.reason, "quit");
}

TEST(QuitSaves, AStampThatTheRunnerHasNotWrittenYetReachesTheFileBeforeTheQuitGoesOn) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("mirevo-quit-saves-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto sealer = std::make_shared<platform::FakeSealer>();
    auto clock = std::make_shared<platform::FakeClock>();
    // Later than the phone's stored stamp of 1'600'000'000, so the value read back at the end
    // tells which of the two writes reached the file.
    clock->set_unix(1'700'000'900);
    Phone phone;
    phone.id = std::string(32, 'a');
    phone.name = "Phone";
    phone.token = std::string(64, 'b');
    phone.last_seen = 1'600'000'000;
    PhoneStore store{folder, {phone}, sealer};
    // Puts the old stamp on disk first. Without it, the file could not show whether the quit
    // replaced anything.
    ASSERT_TRUE(save_phones(store).has_value());
    // A runner whose jobs never run: a blocking pool that is busy or has stopped.
    std::vector<std::function<void()>> never_run;
    ServerConfig config;
    config.pc_name = "PC";
    // Takes each save job and keeps it without running it, whatever the delay asked for. The list
    // is captured by reference and is declared before the server, so it outlives it.
    config.run_saves = [&never_run](std::chrono::milliseconds, std::function<void()> job) {
        never_run.push_back(std::move(job));
    };
    auto channel = make_input_channel();
    auto created = create_server(config, std::move(store), channel.sender, clock);
    ASSERT_TRUE(created.has_value()) << created.error();
    std::shared_ptr<Server> server = *created;
    {
        auto [sender, receiver] = make_control_slot();
        // Held only to the end of this block; the session is closed below through the same server
        // state.
        auto state = server->state.lock();
        state->sessions.emplace(phone.id, Session{phone.id, nullptr, std::move(sender), new_session_input(7), 7,
                                                  nullptr, true});
    }
    close_session_by_number(*server, 7, "phone_closed");
    // Closing the session has handed over one save, and as that job is never run the file still
    // holds the old stamp here.
    ASSERT_EQ(never_run.size(), 1u);

    // The quit has to write the stamp itself: a save handed to this runner would be kept like the
    // first and the file would stay old.
    close_server_for_quit(*server);
    // Read back from the folder, not from the server's memory, so only what was really written
    // counts.
    auto loaded = load_phone_store(folder, sealer);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_EQ(loaded->phones.size(), 1u);
    EXPECT_EQ(loaded->phones[0].last_seen, 1'700'000'900u);
    server.reset();
    // The job is dropped without being run, and the folder is removed only after that.
    never_run.clear();
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace mirevo
