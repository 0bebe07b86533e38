// The dispatcher: every command reaches its body with its arguments read by kind; a missing
// or mistyped argument names the key and runs nothing; an unknown name is left to the bridge;
// task commands run only on the runtime; and the bodies built here.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>

#include "app/commands/dispatcher.hpp"
#include "app/commands/task_runner.hpp"
#include "tests/app/commands/app_fixture.hpp"

namespace mirevo::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Tasks wait here until the test runs them.
class QueuedRunner final : public TaskRunner {
public:
    void spawn(std::move_only_function<void()> task) override { tasks_.push_back(std::move(task)); }
    std::size_t pending() const { return tasks_.size(); }
    // Runs the tasks on the calling thread, oldest first. Each one is taken off the queue before
    // it runs, so a task may spawn another; the loop then runs that one too.
    void run_all() {
        while (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            task();
        }
    }

private:
    std::deque<std::move_only_function<void()>> tasks_;
};

// One body call as recorded, compared as a whole, so a test checks the command and its values in
// one step.
struct BodyCall {
    std::string command;
    Json values;  // the typed values the body got, in argument order
    bool operator==(const BodyCall&) const = default;
};

// Records each body call and answers "<command> done".
class RecordingBodies final : public PairingCommands,
                              public PreferenceCommands,
                              public BluetoothCommands,
                              public ReportCommands,
                              public UpdateCommands,
                              public DriverCommands {
public:
    // In the order the bodies finished their on_call hook, not the order they were called. A body
    // held up in the hook is not listed yet.
    std::vector<BodyCall> calls;
    // Runs in each body before it answers, on the body's thread (a disk that is slow).
    std::function<void(std::string_view command)> on_call;

    CommandReply allow_input() override { return done("allow_input", Json::array()); }
    CommandReply allow_network() override { return done("allow_network", Json::array()); }
    CommandReply answer_sas(std::uint64_t request, bool allow) override {
        return done("answer_sas", Json::array({request, allow}));
    }
    CommandReply bt_reconnect(const std::string& id) override { return done("bt_reconnect", Json::array({id})); }
    CommandReply close_pairing() override { return done("close_pairing", Json::array()); }
    CommandReply disconnect_phone(const std::string& id) override {
        return done("disconnect_phone", Json::array({id}));
    }
    CommandReply forget(const std::string& id) override { return done("forget", Json::array({id})); }
    CommandReply open_main(const std::string& target) override { return done("open_main", Json::array({target})); }
    CommandReply open_pairing() override { return done("open_pairing", Json::array()); }
    CommandReply quit_app() override { return done("quit_app", Json::array()); }
    CommandReply set_add_open(bool open) override { return done("set_add_open", Json::array({open})); }
    CommandReply set_pc_name(const std::string& name) override { return done("set_pc_name", Json::array({name})); }

    CommandReply connection_check() override { return done("connection_check", Json::array()); }
    CommandReply dismiss_notice() override { return done("dismiss_notice", Json::array()); }
    // A missing width is recorded as null, so the list has two entries either way and a test can
    // tell "not given" from a number.
    CommandReply flyout_fit(double height, std::optional<double> width) override {
        return done("flyout_fit", Json::array({height, width ? Json(*width) : Json(nullptr)}));
    }
    CommandReply get_strings() override { return done("get_strings", Json::array()); }
    CommandReply hide_flyout() override { return done("hide_flyout", Json::array()); }
    CommandReply open_bluetooth_settings() override { return done("open_bluetooth_settings", Json::array()); }
    CommandReply open_firewall_settings() override { return done("open_firewall_settings", Json::array()); }
    CommandReply open_input_settings() override { return done("open_input_settings", Json::array()); }
    CommandReply open_link(const std::string& id) override { return done("open_link", Json::array({id})); }
    CommandReply open_network_settings() override { return done("open_network_settings", Json::array()); }
    CommandReply set_autostart(bool on) override { return done("set_autostart", Json::array({on})); }
    CommandReply set_language(const std::string& choice) override {
        return done("set_language", Json::array({choice}));
    }
    CommandReply set_notifications(bool on) override { return done("set_notifications", Json::array({on})); }
    CommandReply set_place(const std::string& place) override { return done("set_place", Json::array({place})); }
    CommandReply set_telemetry(bool on) override { return done("set_telemetry", Json::array({on})); }
    CommandReply set_update_checks(bool enabled) override {
        return done("set_update_checks", Json::array({enabled}));
    }

    // The bodies from here on get the reply slot itself instead of returning a reply, so they
    // could answer after they return. These answer at once, which keeps the tests simple.
    void bt_unpair(std::string id, ReplySlot reply) override { reply.answer(done("bt_unpair", Json::array({id}))); }
    void send_report(std::string kind, std::string note, std::optional<std::string> email, ReplySlot reply) override {
        reply.answer(done("send_report", Json::array({kind, note, email ? Json(*email) : Json(nullptr)})));
    }
    void check_update(ReplySlot reply) override { reply.answer(done("check_update", Json::array())); }
    void install_update(std::string version, ReplySlot reply) override {
        reply.answer(done("install_update", Json::array({version})));
    }
    void update_status(ReplySlot reply) override { reply.answer(done("update_status", Json::array())); }
    void install_gamepad_driver(ReplySlot reply) override {
        reply.answer(done("install_gamepad_driver", Json::array()));
    }
    void uninstall_gamepad_driver(ReplySlot reply) override {
        reply.answer(done("uninstall_gamepad_driver", Json::array()));
    }

private:
    // Common end of the bodies: hook, record, answer. The hook comes first so that a test can hold
    // a body before it leaves any trace.
    CommandReply done(const char* command, Json values) {
        if (on_call) on_call(command);
        calls.push_back({command, std::move(values)});
        return nlohmann::ordered_json(std::string(command) + " done");
    }
};

// What one call came to.
struct Outcome {
    bool handled = false;
    bool left_open = false;  // the call's slot was not taken
    bool answered_in_dispatch = false;
    // Shared with the callback inside the slot, so a reply that arrives after call() has returned
    // still lands where the test looks. It stays empty until then.
    std::shared_ptr<std::optional<CommandReply>> reply = std::make_shared<std::optional<CommandReply>>();
};

class DispatcherTest : public AppFixture {
protected:
    // The dispatcher is built on app_, so it has to go before start() makes another app. The next
    // call() builds a new one.
    void dispatcher_reset() override { dispatcher_.reset(); }

    // Built on first use, so a test can first change use_recording_, files_ or the fixture's
    // service settings. Changes to those members after the first call do not reach a dispatcher
    // that already exists.
    CommandDispatcher& dispatcher() {
        if (!dispatcher_) {
            CommandBodies bodies;
            if (use_recording_) {
                // One object serves as all six interfaces, so the calls end up in a single list
                // whichever group they belong to.
                bodies = CommandBodies{bodies_, bodies_, bodies_, bodies_, bodies_, bodies_};
            }
            dispatcher_ = std::make_unique<CommandDispatcher>(app_, services(), runner_, std::move(bodies), files_);
        }
        return *dispatcher_;
    }

    // Sends one command through the dispatcher and notes the state right after the dispatch.
    // Replies from queued tasks come later, through outcome.reply.
    Outcome call(std::string name, Json arguments, std::string window = "main") {
        Outcome outcome;
        CommandCall call{std::move(name), std::move(arguments), std::move(window),
                         ReplySlot([reply = outcome.reply](CommandReply got) { *reply = std::move(got); })};
        outcome.handled = dispatcher().dispatch_command(call);
        // Both flags must be read while the local call is alive. If the dispatcher leaves the slot
        // alone, its destructor rejects the call on return and fills outcome.reply, so from then
        // on the reply alone no longer tells an unanswered call from a refused one.
        outcome.left_open = call.reply.open();
        outcome.answered_in_dispatch = outcome.reply->has_value();
        return outcome;
    }

    std::shared_ptr<RecordingBodies> bodies_ = std::make_shared<RecordingBodies>();
    std::shared_ptr<QueuedRunner> runner_ = std::make_shared<QueuedRunner>();
    // A real pool for the case that needs one; it outlives the runner and the dispatcher.
    std::optional<asio::thread_pool> pool_;
    // Held by its base type so that a test can put in a runner backed by threads. Tests that cast
    // it to QueuedRunner rely on this default.
    std::shared_ptr<TaskRunner> files_ = std::make_shared<QueuedRunner>();
    // Declared last, so it is destroyed first, while the runners and bodies it was given are still
    // held here.
    std::unique_ptr<CommandDispatcher> dispatcher_;
    bool use_recording_ = true;
};

// A valid value of each kind, used for the arguments before the one under test.
Json valid_value(ArgumentKind kind) {
    switch (kind) {
        case ArgumentKind::string:
        case ArgumentKind::optional_string: return "x";
        case ArgumentKind::boolean:
        case ArgumentKind::optional_boolean: return true;
        case ArgumentKind::unsigned_integer: return 5;
        case ArgumentKind::number:
        case ArgumentKind::optional_number: return 200.5;
        case ArgumentKind::object: return Json::object();
    }
    // Reached just for a value outside the enumeration, since the cases above return.
    return nullptr;
}

// Values of the wrong JSON type for a kind.
std::vector<Json> wrong_values(ArgumentKind kind) {
    // Null is in the lists of the required kinds but not of the optional ones, where it means that
    // no value was given.
    switch (kind) {
        case ArgumentKind::string: return {nullptr, 1, true, Json::array(), Json::object()};
        case ArgumentKind::optional_string: return {1, true, Json::array(), Json::object()};
        case ArgumentKind::boolean: return {nullptr, 1, "true", Json::array()};
        case ArgumentKind::optional_boolean: return {1, "true", Json::object()};
        case ArgumentKind::unsigned_integer: return {nullptr, -1, 2.5, "1", true};
        case ArgumentKind::number: return {nullptr, "200", false, Json::array()};
        case ArgumentKind::optional_number: return {"330", true, Json::object()};
        case ArgumentKind::object: return {nullptr, Json::array(), "{}", 1};
    }
    return {};
}

// Whether leaving out the key is an error; the optional kinds read a missing key as no value.
bool required(ArgumentKind kind) {
    return kind != ArgumentKind::optional_string && kind != ArgumentKind::optional_boolean &&
           kind != ArgumentKind::optional_number;
}

// Walks the whole table, so a new command is covered without a row of its own. Besides the error
// text, it checks that no body ran, no task was queued and the input monitor did not change.
TEST_F(DispatcherTest, AMissingOrMistypedArgumentNamesItsKeyAndRunsNothing) {
    make_pairing_usable();
    int cases = 0;
    for (const CommandSpec& spec : command_table()) {
        // Each argument takes its turn as the bad one. Those before it are valid and those after
        // it are left out, so the bad one is the first in spec order and must be the one named.
        // For answer_sas, request is tried missing and with five wrong values, then allow, next to
        // a valid request, missing and with four: eleven cases.
        for (std::size_t bad = 0; bad < spec.arguments.size(); ++bad) {
            Json before = Json::object();
            for (std::size_t i = 0; i < bad; ++i) before[std::string(spec.arguments[i].key)] = valid_value(spec.arguments[i].kind);
            const ArgumentSpec& argument = spec.arguments[bad];
            std::vector<Json> given;
            // For an optional kind a missing key is valid, so that case would not be refused.
            if (required(argument.kind)) given.push_back(before);  // the key left out
            for (const Json& wrong : wrong_values(argument.kind)) {
                Json arguments = before;
                arguments[std::string(argument.key)] = wrong;
                given.push_back(std::move(arguments));
            }
            for (const Json& arguments : given) {
                ++cases;
                // set_input_monitor has no method in the recording bodies, so its effect would
                // show in this flag and not in the list of calls.
                const bool monitor_before = app_->input_monitor.load();
                const Outcome outcome = call(std::string(spec.name), arguments);
                const std::string what = std::string(spec.name) + " " + arguments.dump();
                ASSERT_TRUE(outcome.handled) << what;
                ASSERT_TRUE(outcome.reply->has_value()) << what;
                // A reply must be there, and it must be the error branch; the next line reads
                // error() from it.
                ASSERT_FALSE(outcome.reply->value().has_value()) << what;
                EXPECT_EQ(outcome.reply->value().error(), argument_error_text(spec.name, argument.key)) << what;
                EXPECT_TRUE(bodies_->calls.empty()) << what;
                EXPECT_EQ(runner_->pending(), 0u) << what;
                EXPECT_EQ(app_->input_monitor.load(), monitor_before) << what;
            }
        }
    }
    // Guards against an empty run: with no arguments in the table, the loops would check nothing
    // and still pass.
    EXPECT_GT(cases, 100);
}

// A command, the JSON it is sent with, and the values its body should receive after reading.
struct Routed {
    const char* command;
    Json arguments;
    Json values;  // what the body got
};

// The dispatcher checks types, not content. An empty id, the spaces around " Desk " and the
// capitals in "EN" reach the body as they are. Keys the command does not have, such as "extra",
// are dropped, and an optional argument left out arrives as null.
const std::vector<Routed> routed_commands = {
    {"allow_input", Json::object(), Json::array()},
    {"allow_network", Json::object(), Json::array()},
    {"answer_sas", {{"request", 18446744073709551615ULL}, {"allow", false}},
     Json::array({18446744073709551615ULL, false})},
    {"bt_reconnect", {{"id", "AABBCCDDEEFF"}}, Json::array({"AABBCCDDEEFF"})},
    {"bt_unpair", {{"id", "AABBCCDDEEFF"}}, Json::array({"AABBCCDDEEFF"})},
    {"check_update", Json::object(), Json::array()},
    {"close_pairing", Json::object(), Json::array()},
    {"connection_check", Json::object(), Json::array()},
    {"disconnect_phone", {{"id", ""}}, Json::array({""})},
    {"dismiss_notice", Json::object(), Json::array()},
    {"flyout_fit", {{"height", 200}}, Json::array({200.0, nullptr})},
    {"forget", {{"id", "aaaa"}, {"extra", 1}}, Json::array({"aaaa"})},
    {"get_strings", Json::object(), Json::array()},
    {"hide_flyout", Json::object(), Json::array()},
    {"install_gamepad_driver", Json::object(), Json::array()},
    {"install_update", {{"version", "1.2.0"}}, Json::array({"1.2.0"})},
    {"open_bluetooth_settings", Json::object(), Json::array()},
    {"open_firewall_settings", Json::object(), Json::array()},
    {"open_input_settings", Json::object(), Json::array()},
    {"open_link", {{"id", "website"}}, Json::array({"website"})},
    {"open_main", {{"target", "add"}}, Json::array({"add"})},
    {"open_network_settings", Json::object(), Json::array()},
    {"open_pairing", Json::object(), Json::array()},
    {"quit_app", Json::object(), Json::array()},
    {"send_report", {{"kind", "bug"}, {"note", "it broke"}}, Json::array({"bug", "it broke", nullptr})},
    {"set_add_open", {{"open", true}}, Json::array({true})},
    {"set_autostart", {{"on", false}}, Json::array({false})},
    {"set_language", {{"choice", "EN"}}, Json::array({"EN"})},
    {"set_notifications", {{"on", true}}, Json::array({true})},
    {"set_pc_name", {{"name", " Desk "}}, Json::array({" Desk "})},
    {"set_place", {{"place", "hidden"}}, Json::array({"hidden"})},
    {"set_telemetry", {{"on", false}}, Json::array({false})},
    {"set_update_checks", {{"enabled", true}}, Json::array({true})},
    {"uninstall_gamepad_driver", Json::object(), Json::array()},
    {"update_status", Json::object(), Json::array()},
};

// Sends each row once and checks both where the body ran and what it received.
TEST_F(DispatcherTest, EveryHandedInCommandReachesItsBodyWithTypedValues) {
    std::size_t handed_in = 0;
    for (const CommandSpec& spec : command_table()) {
        // The commands of these three groups have no method in the recording bodies, so they have
        // no row here.
        if (spec.group != CommandGroup::view && spec.group != CommandGroup::input && spec.group != CommandGroup::presets) {
            ++handed_in;
        }
    }
    // Ties the list above to the command table: a command added to one of the counted groups fails
    // here until it gets a row.
    ASSERT_EQ(routed_commands.size(), handed_in);

    for (const Routed& routed : routed_commands) {
        bodies_->calls.clear();
        const CommandSpec* spec = find_command(routed.command);
        ASSERT_NE(spec, nullptr) << routed.command;
        const Outcome outcome = call(routed.command, routed.arguments);
        ASSERT_TRUE(outcome.handled) << routed.command;
        // Also holds for commands that have not run yet, because their slot has left the call and
        // travels with the queued work.
        EXPECT_FALSE(outcome.left_open) << routed.command;
        // The cast is valid because this test keeps the default file runner.
        auto& files = static_cast<QueuedRunner&>(*files_);
        if (spec->run != CommandRun::loop) {
            // Started, not run: the dispatch returns before the body, on the runtime for a task
            // and on the file runner for a command that writes a file.
            EXPECT_TRUE(bodies_->calls.empty()) << routed.command;
            EXPECT_FALSE(outcome.reply->has_value()) << routed.command;
            // For bt_unpair, a task, the counts are 1 here and 0 on the file runner; for forget, a
            // write, they are 0 and 1.
            EXPECT_EQ(runner_->pending(), spec->run == CommandRun::task ? 1u : 0u) << routed.command;
            EXPECT_EQ(files.pending(), spec->run == CommandRun::write ? 1u : 0u) << routed.command;
            // Running both queues also empties them, so the counts for the next row start at zero.
            runner_->run_all();
            files.run_all();
        } else {
            EXPECT_EQ(runner_->pending(), 0u) << routed.command;
            EXPECT_EQ(files.pending(), 0u) << routed.command;
        }
        // Comparing the whole list also catches a body that ran twice or a second body that ran as
        // well.
        EXPECT_EQ(bodies_->calls, (std::vector<BodyCall>{{routed.command, routed.values}})) << routed.command;
        ASSERT_TRUE(outcome.reply->has_value()) << routed.command;
        EXPECT_EQ(outcome.reply->value(), nlohmann::ordered_json(std::string(routed.command) + " done"));
    }
}

// With no bodies handed in, every routed command must still be answered, with a refusal that names
// it. The arguments are the valid ones from the table, so the refusal cannot come from reading
// them.
TEST_F(DispatcherTest, StandInsRefuseWhatIsNotBuiltYet) {
    use_recording_ = false;
    for (const Routed& routed : routed_commands) {
        const Outcome outcome = call(routed.command, routed.arguments);
        // Either queue may hold the refusal, depending on how the command runs, so both are run
        // before the reply is read.
        runner_->run_all();
        static_cast<QueuedRunner&>(*files_).run_all();
        ASSERT_TRUE(outcome.handled) << routed.command;
        ASSERT_TRUE(outcome.reply->has_value()) << routed.command;
        ASSERT_FALSE(outcome.reply->value().has_value()) << routed.command;
        EXPECT_EQ(outcome.reply->value().error(), stand_in_text(routed.command));
    }
}

// The event loop dispatches a command that writes a file while the disk takes its time
// over the write (an fsync on a busy disk): the dispatch returns at once, later loop commands
// are answered meanwhile, and the writes answer in the order they were called.
TEST_F(DispatcherTest, ACommandThatWritesAFileNeverHoldsUpTheLoop) {
    // Two threads, so that the order of the writes has to come from the serial runner. With a
    // single thread the pool would keep the order by itself.
    pool_.emplace(2);
    // Must be set before the first call(), which builds the dispatcher with the runner it finds
    // here.
    files_ = serial_thread_pool_runner(*pool_);
    std::promise<void> disk;
    std::shared_future<void> written = disk.get_future().share();
    // Bounded, so that a write run inside the dispatch shows as a failure, not a hang.
    bodies_->on_call = [written](std::string_view command) {
        // Only the first write waits. The second has to wait behind it in the runner, which is
        // what the order check at the end relies on.
        if (command == "set_autostart") (void)written.wait_for(5s);
    };
    // Lets the write go on whichever way the test ends, including an early return from a failed
    // assertion. On the normal path the promise is already set, so setting it again throws; the
    // error is caught because it must not leave a destructor. Declared after the promise, it is
    // destroyed while the promise still exists.
    struct Release {
        std::promise<void>& disk;
        ~Release() {
            try {
                disk.set_value();
            } catch (const std::future_error&) {
            }
        }
    } release{disk};
    const Outcome on = call("set_autostart", {{"on", true}});
    const Outcome telemetry = call("set_telemetry", {{"on", false}});
    ASSERT_TRUE(on.handled);
    // The body is still waiting for the promise, so a reply at this point would mean that the
    // write had been run inside the dispatch.
    EXPECT_FALSE(on.answered_in_dispatch);
    EXPECT_FALSE(telemetry.answered_in_dispatch);
    // A loop command, sent while the first write is held and the second is queued behind it.
    const Outcome strings = call("get_strings", Json::object());
    EXPECT_TRUE(strings.answered_in_dispatch) << "a loop command waited for the disk";

    disk.set_value();
    // Waits for both writes to finish. Until then the pool's threads may be changing the replies
    // and the list of calls, so nothing below may be read earlier.
    pool_->join();
    ASSERT_TRUE(on.reply->has_value());
    EXPECT_EQ(on.reply->value(), nlohmann::ordered_json("set_autostart done"));
    ASSERT_TRUE(telemetry.reply->has_value());
    // get_strings is first in the list although it was sent last: it ran at once, while
    // set_autostart was held before being recorded and set_telemetry stood behind it.
    ASSERT_EQ(bodies_->calls.size(), 3u);
    EXPECT_EQ(bodies_->calls[1].command, "set_autostart");
    EXPECT_EQ(bodies_->calls[2].command, "set_telemetry");
}

TEST_F(DispatcherTest, UnknownNamesAreLeftUnansweredForTheBridge) {
    // Starts again with one phone, so the id sent below is a real one and a near miss such as
    // "Forget" would have something to remove. The count at the end shows that it is still there.
    start({registry_phone(1)});
    for (const char* name : {"Forget", "forget ", "", "get_View", "shell:event.emit", "delete_phone"}) {
        const Outcome outcome = call(name, Json{{"id", registry_phone(1).id}});
        EXPECT_FALSE(outcome.handled) << name;
        // The slot is still open when the dispatch returns, so the caller can give the answer for
        // a name the dispatcher does not know.
        EXPECT_TRUE(outcome.left_open) << name;
        EXPECT_FALSE(outcome.answered_in_dispatch) << name;
    }
    EXPECT_TRUE(bodies_->calls.empty());
    EXPECT_EQ(runner_->pending(), 0u);
    EXPECT_EQ(phones_snapshot(*server_).size(), 1u);
}

TEST_F(DispatcherTest, EdgeCasesOfTheArgumentRules) {
    struct Case {
        const char* command;
        Json arguments;
        std::optional<Json> values;  // none: refused
    };
    const std::vector<Case> cases = {
        {"flyout_fit", {{"height", 200}, {"width", nullptr}}, Json::array({200.0, nullptr})},
        {"flyout_fit", {{"height", 200.5}, {"width", 300}}, Json::array({200.5, 300.0})},
        {"flyout_fit", {{"height", "200"}}, std::nullopt},
        {"answer_sas", {{"request", -1}, {"allow", true}}, std::nullopt},
        {"answer_sas", {{"request", 2.5}, {"allow", true}}, std::nullopt},
        {"answer_sas", {{"request", 3}, {"allow", true}, {"extra", "x"}}, Json::array({3, true})},
        {"send_report", {{"kind", "bug"}, {"note", ""}, {"replyEmail", "a@b.example"}},
         Json::array({"bug", "", "a@b.example"})},
        {"send_report", {{"kind", "bug"}, {"note", ""}, {"replyEmail", nullptr}}, Json::array({"bug", "", nullptr})},
    };
    for (const Case& c : cases) {
        bodies_->calls.clear();
        const Outcome outcome = call(c.command, c.arguments);
        // send_report is a task, so its body runs here and not in the dispatch. For the other
        // commands the queue is empty.
        runner_->run_all();
        ASSERT_TRUE(outcome.reply->has_value()) << c.command << c.arguments.dump();
        if (c.values) {
            EXPECT_EQ(bodies_->calls, (std::vector<BodyCall>{{c.command, *c.values}})) << c.arguments.dump();
        } else {
            // A refused argument still gives a reply, an error, but no body may have run.
            EXPECT_TRUE(bodies_->calls.empty()) << c.arguments.dump();
            EXPECT_FALSE(outcome.reply->value().has_value()) << c.arguments.dump();
        }
    }
}

// Turning the monitor on takes effect just when the window is shown and not minimised. Otherwise
// the command ends with the monitor off, even if it was on before.
TEST_F(DispatcherTest, InputMonitorIsOnOnlyWhileTheMainWindowIsVisible) {
    struct Case {
        bool shown;
        bool minimised;
        bool enabled;
        bool monitor;
    };
    for (const Case& c : {Case{true, false, true, true}, Case{true, true, true, false}, Case{false, false, true, false},
                          Case{true, false, false, false}}) {
        // Starts from the opposite of the expected value, so a command that changes nothing fails.
        // The minimised case starts at true and must end at false.
        app_->input_monitor.store(!c.monitor);
        app_->main_shown.store(c.shown);
        app_->main_minimised.store(c.minimised);
        const Outcome outcome = call("set_input_monitor", Json{{"enabled", c.enabled}});
        ASSERT_TRUE(outcome.reply->has_value());
        // The answer is null in each case, so the caller cannot tell from it that the request to
        // turn the monitor on was not followed.
        EXPECT_EQ(outcome.reply->value(), nlohmann::ordered_json(nullptr));
        EXPECT_EQ(app_->input_monitor.load(), c.monitor) << c.shown << c.minimised << c.enabled;
    }
}

// Reading the view is not free of side effects: with the main window hidden, it also closes an
// open pairing window.
TEST_F(DispatcherTest, GetViewAnswersTheWholeViewAndAppliesTheWindowRule) {
    make_pairing_usable();
    open_window();
    // Throws away what was reported up to now, so that the check at the end sees only what
    // get_view caused.
    take_pairing_results();
    app_->main_shown.store(false);

    const Outcome outcome = call("get_view", Json::object(), "flyout");

    ASSERT_TRUE(outcome.reply->has_value());
    const nlohmann::ordered_json& view = outcome.reply->value().value();
    ASSERT_EQ(view.size(), view_key_count);
    // The keys keep their order in this JSON type, so the first and last entries can be checked by
    // position.
    EXPECT_EQ(view.begin().key(), "name");
    EXPECT_EQ(view.back(), view["reports"]);
    // The answer already shows pairing as closed, so the rule takes effect on the same view that
    // triggers it and not on the next one.
    EXPECT_FALSE(view["pairing"].get<bool>());
    EXPECT_FALSE(window_open());
    // Exactly one result, "closed": the waiting side is told once that the window has gone.
    EXPECT_EQ(take_pairing_results(), std::vector<std::string>{"closed"});
}

TEST_F(DispatcherTest, PresetCommandsFollowTheMainWindow) {
    start({registry_phone(1)});
    // The session has a preset mirror, but nothing has been put into it, which is why the lookups
    // below answer null.
    insert_session(registry_phone(1).id, true);
    const Json phone{{"phoneId", registry_phone(1).id}};
    struct Case {
        const char* command;
        Json arguments;
        bool visible;
        std::optional<Json> reply;  // none: refused as an argument error
        // Rows that expect an answer leave this out; it is read only when a refusal is expected.
        const char* refused_key = "";
    };
    // The last two rows belong together. With the window hidden, an operation whose kind is a
    // number is refused as a bad argument, while a well-formed select is accepted as input and
    // answered false. The shape is thus checked whether or not the window shows.
    const std::vector<Case> cases = {
        // Nothing mirrored yet: null whether the window shows or not.
        {"preset_snapshot", phone, true, Json(nullptr)},
        {"preset_snapshot", phone, false, Json(nullptr)},
        {"preset_interaction", phone, true, Json(nullptr)},
        {"preset_editor_catalog", phone, false, Json(nullptr)},
        {"watch_presets", Json::object(), true, Json(nullptr)},
        {"watch_presets", {{"phoneId", registry_phone(1).id}, {"presetId", "p1"}, {"dark", nullptr}}, true,
         Json(nullptr)},
        {"watch_presets", {{"previewOnly", "yes"}}, true, std::nullopt, "previewOnly"},
        // A malformed operation is refused as an argument error even while the window is hidden.
        {"edit_preset", {{"phoneId", registry_phone(1).id}, {"operation", {{"kind", 5}}}}, false, std::nullopt,
         "operation"},
        {"edit_preset", {{"phoneId", registry_phone(1).id}, {"operation", {{"kind", "select"}, {"request", 0}, {"revision", 1}}}},
         false, Json(false)},
    };
    for (const Case& c : cases) {
        app_->main_shown.store(c.visible);
        const Outcome outcome = call(c.command, c.arguments);
        const std::string what = std::string(c.command) + " " + c.arguments.dump();
        ASSERT_TRUE(outcome.reply->has_value()) << what;
        // Tests whether a reply is expected at all, not its value: Json(nullptr) is an expected
        // null and takes this branch, while nullopt means a refusal.
        if (c.reply) {
            ASSERT_TRUE(outcome.reply->value().has_value()) << what << " " << outcome.reply->value().error();
            EXPECT_EQ(outcome.reply->value().value(), nlohmann::ordered_json(*c.reply)) << what;
        } else {
            ASSERT_FALSE(outcome.reply->value().has_value()) << what;
            EXPECT_EQ(outcome.reply->value().error(), argument_error_text(c.command, c.refused_key)) << what;
        }
    }
}

}  // namespace
}  // namespace mirevo::test
