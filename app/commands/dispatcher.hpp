#pragma once
// The single entry point of the windows' commands. A call is looked up by its name in the
// command table, its arguments are read by the table, and then its body runs on the
// event-loop thread ("loop") or is started as a task on the runtime ("task"), which answers
// when it ends. An unknown name is left to the bridge to refuse; a missing or mistyped
// argument is refused here with the bridge's argument error, and nothing of the body runs.
//
// The dispatcher holds the bodies of get_view, set_input_monitor and the preset editor's
// five commands; every other body comes from the groups of CommandBodies.
//
// Threads: dispatch_command runs on the event-loop thread, one call at a time.
#include <memory>

#include "app/commands/arguments.hpp"
#include "app/commands/command_bodies.hpp"
#include "app/commands/command_call.hpp"
#include "app/commands/task_runner.hpp"
#include "app/commands/view.hpp"
#include "app/state/app.hpp"

namespace mirevo {

class CommandDispatcher {
public:
    // `app` and `runtime` must be set; a member of `bodies` left null takes the stand-in.
    // `files` runs the commands that write a file, one at a time in the order given (the
    // program's is a strand on the blocking pool); null: the runtime runs them.
    CommandDispatcher(std::shared_ptr<App> app, ViewServices view_services, std::shared_ptr<TaskRunner> runtime,
                      CommandBodies bodies = stand_in_bodies(), std::shared_ptr<TaskRunner> files = nullptr);

    // False for a name that is no command: the call is left as it came, unanswered, for
    // the bridge to refuse. True otherwise: the call's reply slot was taken, and it is or
    // will be answered exactly once.
    [[nodiscard]] bool dispatch_command(CommandCall& call);

private:
    CommandReply run_loop_command(const CommandSpec& spec, const Arguments& arguments);
    void start_task_command(const CommandSpec& spec, Arguments arguments, ReplySlot reply);
    void start_write_command(const CommandSpec& spec, Arguments arguments, ReplySlot reply);

    std::shared_ptr<App> app_;
    ViewServices view_services_;
    std::shared_ptr<TaskRunner> runtime_;
    std::shared_ptr<TaskRunner> files_;
    CommandBodies bodies_;
};

}  // namespace mirevo
