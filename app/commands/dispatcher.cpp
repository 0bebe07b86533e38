/*
 * Turns a named command call into one answer. dispatch_command finds the command's spec, takes the
 * reply slot, reads the arguments and follows one of three paths by the spec's run kind. Loop
 * commands are answered before it returns, task commands hand the slot to a group's body on the
 * runtime, and write commands run on the files runner and answer with the body's result. The
 * command table and the three switches must agree: a command whose run kind has no matching case
 * ends in panic. Started tasks share ownership of the groups they use, so they do not rely on the
 * dispatcher staying alive.
 */
#include "app/commands/dispatcher.hpp"

#include <stdexcept>
#include <utility>

#include "core/panic.hpp"
#include "core/server/preset_commands.hpp"
#include "core/server/preset_link.hpp"

namespace mirevo {
namespace {

template <class Group>
std::shared_ptr<Group> or_stand_in(std::shared_ptr<Group> group, const std::shared_ptr<StandInCommands>& stand_in) {
    if (group) return group;
    return stand_in;
}

// None of these six groups is null afterwards, which lets the run and start methods call them
// without a check.
CommandBodies filled(CommandBodies bodies) {
    const auto stand_in = std::make_shared<StandInCommands>();
    bodies.pairing = or_stand_in(std::move(bodies.pairing), stand_in);
    bodies.preferences = or_stand_in(std::move(bodies.preferences), stand_in);
    bodies.bluetooth = or_stand_in(std::move(bodies.bluetooth), stand_in);
    bodies.reports = or_stand_in(std::move(bodies.reports), stand_in);
    bodies.updates = or_stand_in(std::move(bodies.updates), stand_in);
    bodies.driver = or_stand_in(std::move(bodies.driver), stand_in);
    return bodies;
}

// The preset commands answer sorted JSON, which keeps its order as ordered JSON.
CommandReply preset_answer(const CommandSpec& spec, CommandAnswer answer) {
    // An argument refused by the preset code gets the same error text as one refused by
    // read_arguments, so callers meet one form of argument error.
    if (!answer) return std::unexpected(argument_error_text(spec.name, answer.error().key));
    return nlohmann::ordered_json(std::move(*answer));
}

}  // namespace

CommandDispatcher::CommandDispatcher(std::shared_ptr<App> app, ViewServices view_services,
                                     std::shared_ptr<TaskRunner> runtime, CommandBodies bodies,
                                     std::shared_ptr<TaskRunner> files)
    : app_(std::move(app)),
      view_services_(std::move(view_services)),
      runtime_(std::move(runtime)),
      files_(files ? std::move(files) : runtime_),
      bodies_(filled(std::move(bodies))) {
    // Tests the members, because the parameters have been moved from by now. files_ needs no test
    // of its own: without a files runner it is the same object as runtime_.
    if (!app_ || !app_->server || !runtime_) throw std::invalid_argument("the dispatcher needs App, its server and a runtime");
}

bool CommandDispatcher::dispatch_command(CommandCall& call) {
    const CommandSpec* spec = find_command(call.command);
    // Must come before the reply is moved out, because on false the bridge still needs the slot to
    // refuse the call.
    if (spec == nullptr) return false;

    ReplySlot reply = std::move(call.reply);
    auto arguments = read_arguments(*spec, call.arguments);
    if (!arguments) {
        // The result is true although the arguments were refused: the slot has been taken and
        // answered here, so the bridge must not answer again.
        reply.answer(std::unexpected(argument_error_text(spec->name, arguments.error().key)));
        return true;
    }
    // The task and write paths move the arguments and the reply away, so neither may be used after
    // them. The loop path keeps both and answers on this thread.
    if (spec->run == CommandRun::task) {
        start_task_command(*spec, std::move(*arguments), std::move(reply));
    } else if (spec->run == CommandRun::write) {
        start_write_command(*spec, std::move(*arguments), std::move(reply));
    } else {
        reply.answer(run_loop_command(*spec, *arguments));
    }
    return true;
}

CommandReply CommandDispatcher::run_loop_command(const CommandSpec& spec, const Arguments& args) {
    App& app = *app_;
    Server& server = *app.server;
    // A lambda, so that visibility is read when a preset command runs and the other commands do
    // not ask for it.
    const auto window = [&] { return main_window_visible(app) ? MainWindow::visible : MainWindow::hidden; };
    PairingCommands& pairing = *bodies_.pairing;
    PreferenceCommands& preferences = *bodies_.preferences;

    switch (spec.id) {
        // Built here.
        case CommandId::get_view: return view_json(build_view(app, view_services_));
        // Enabling while the main window is hidden stores false and still answers null, so the
        // reply does not tell whether the monitor is on.
        case CommandId::set_input_monitor:
            // The input test only listens while the person can see it.
            app.input_monitor.store(args.boolean("enabled") && main_window_visible(app));
            return nullptr;
        case CommandId::watch_presets: return preset_answer(spec, watch_presets(server, window(), args.raw()));
        case CommandId::edit_preset: return preset_answer(spec, edit_preset(server, window(), args.raw()));
        case CommandId::preset_snapshot: return preset_answer(spec, preset_snapshot(server, window(), args.raw()));
        case CommandId::preset_interaction: return preset_answer(spec, preset_interaction(server, window(), args.raw()));
        case CommandId::preset_editor_catalog:
            return preset_answer(spec, preset_editor_catalog(server, window(), args.raw()));

        // Pairing and phone commands.
        case CommandId::allow_input: return pairing.allow_input();
        case CommandId::allow_network: return pairing.allow_network();
        case CommandId::answer_sas: return pairing.answer_sas(args.unsigned_integer("request"), args.boolean("allow"));
        case CommandId::bt_reconnect: return pairing.bt_reconnect(args.string("id"));
        case CommandId::close_pairing: return pairing.close_pairing();
        case CommandId::disconnect_phone: return pairing.disconnect_phone(args.string("id"));
        case CommandId::open_main: return pairing.open_main(args.string("target"));
        case CommandId::open_pairing: return pairing.open_pairing();
        case CommandId::quit_app: return pairing.quit_app();
        case CommandId::set_add_open: return pairing.set_add_open(args.boolean("open"));

        // Preference, language, link and window commands.
        case CommandId::connection_check: return preferences.connection_check();
        case CommandId::dismiss_notice: return preferences.dismiss_notice();
        case CommandId::flyout_fit: return preferences.flyout_fit(args.number("height"), args.optional_number("width"));
        case CommandId::get_strings: return preferences.get_strings();
        case CommandId::hide_flyout: return preferences.hide_flyout();
        case CommandId::open_bluetooth_settings: return preferences.open_bluetooth_settings();
        case CommandId::open_firewall_settings: return preferences.open_firewall_settings();
        case CommandId::open_input_settings: return preferences.open_input_settings();
        case CommandId::open_link: return preferences.open_link(args.string("id"));
        case CommandId::open_network_settings: return preferences.open_network_settings();
        case CommandId::set_place: return preferences.set_place(args.string("place"));

        default: break;
    }
    // Reached when the table marks a command as a loop command but the switch has no case for it;
    // a new loop command needs both.
    panic("command " + std::string(spec.name) + " is not a loop command");
}

void CommandDispatcher::start_task_command(const CommandSpec& spec, Arguments arguments, ReplySlot reply) {
    // A move-only function can hold lambdas that own a reply slot. They are mutable because
    // running them moves the captures on to the group, so a task must be run no more than once.
    std::move_only_function<void()> task;
    switch (spec.id) {
        case CommandId::bt_unpair:
            task = [group = bodies_.bluetooth, id = arguments.string("id"), reply = std::move(reply)]() mutable {
                group->bt_unpair(std::move(id), std::move(reply));
            };
            break;
        // The texts are taken out before the task starts, so it keeps no reference to this call's
        // arguments, which are gone once the method returns.
        case CommandId::send_report:
            task = [group = bodies_.reports, kind = arguments.string("kind"), note = arguments.string("note"),
                    email = arguments.optional_string("replyEmail"), reply = std::move(reply)]() mutable {
                group->send_report(std::move(kind), std::move(note), std::move(email), std::move(reply));
            };
            break;
        case CommandId::check_update:
            task = [group = bodies_.updates, reply = std::move(reply)]() mutable { group->check_update(std::move(reply)); };
            break;
        case CommandId::install_update:
            task = [group = bodies_.updates, version = arguments.string("version"), reply = std::move(reply)]() mutable {
                group->install_update(std::move(version), std::move(reply));
            };
            break;
        case CommandId::update_status:
            task = [group = bodies_.updates, reply = std::move(reply)]() mutable { group->update_status(std::move(reply)); };
            break;
        case CommandId::install_gamepad_driver:
            task = [group = bodies_.driver, reply = std::move(reply)]() mutable {
                group->install_gamepad_driver(std::move(reply));
            };
            break;
        case CommandId::uninstall_gamepad_driver:
            task = [group = bodies_.driver, reply = std::move(reply)]() mutable {
                group->uninstall_gamepad_driver(std::move(reply));
            };
            break;
        default: panic("command " + std::string(spec.name) + " is not a task command");
    }
    // Spawned after the switch, so a command without a case panics before any work is started.
    runtime_->spawn(std::move(task));
}

// Two quick set_language calls must leave the later choice in the file. That holds when files_
// runs its tasks one by one in the order given, as a strand does; when files_ is runtime_, the
// order is whatever that runner provides.
void CommandDispatcher::start_write_command(const CommandSpec& spec, Arguments arguments, ReplySlot reply) {
    // The bodies of these commands may run on any thread: what they touch of the shell is
    // the tray's refresh, which posts itself.
    files_->spawn([pairing = bodies_.pairing, preferences = bodies_.preferences, id = spec.id,
                   name = std::string(spec.name), arguments = std::move(arguments), reply = std::move(reply)]() mutable {
        // The lambda gives the cases one return type, so the single answer below covers success
        // and failure alike. It borrows the captured arguments, which live until the task is done.
        const auto body = [&]() -> CommandReply {
            switch (id) {
                case CommandId::forget: return pairing->forget(arguments.string("id"));
                case CommandId::set_pc_name: return pairing->set_pc_name(arguments.string("name"));
                case CommandId::set_autostart: return preferences->set_autostart(arguments.boolean("on"));
                case CommandId::set_language: return preferences->set_language(arguments.string("choice"));
                case CommandId::set_notifications: return preferences->set_notifications(arguments.boolean("on"));
                case CommandId::set_telemetry: return preferences->set_telemetry(arguments.boolean("on"));
                case CommandId::set_update_checks: return preferences->set_update_checks(arguments.boolean("enabled"));
                default: panic("command " + name + " is not a write command");
            }
        };
        reply.answer(body());
    });
}

}  // namespace mirevo
