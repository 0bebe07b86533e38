/*
 * Answers the commands of all six groups with a refusal that names the command, so that the
 * dispatcher has something to call for each group. Bodies that return a reply hand the refusal
 * back, and bodies that get a slot put it into the slot before they return. Both ways go through
 * one helper, so the wording is set in a single place. No body reads its arguments or touches
 * program state.
 */
#include "app/commands/command_bodies.hpp"

namespace mirevo {
namespace {

// Wrapping the text in std::unexpected makes it the error side of CommandReply. A bare string
// would convert to a JSON value instead and reach the page as a success.
CommandReply refusal(std::string_view command) { return std::unexpected(stand_in_text(command)); }

}  // namespace

// The quotes are part of the text: for forget the result is "forget" is not available yet. The
// name goes in as it is, without escaping.
std::string stand_in_text(std::string_view command) {
    std::string text = "\"";
    text += command;
    text += "\" is not available yet.";
    return text;
}

CommandReply StandInCommands::allow_input() { return refusal("allow_input"); }
CommandReply StandInCommands::allow_network() { return refusal("allow_network"); }
CommandReply StandInCommands::answer_sas(std::uint64_t, bool) { return refusal("answer_sas"); }
CommandReply StandInCommands::bt_reconnect(const std::string&) { return refusal("bt_reconnect"); }
CommandReply StandInCommands::close_pairing() { return refusal("close_pairing"); }
CommandReply StandInCommands::disconnect_phone(const std::string&) { return refusal("disconnect_phone"); }
CommandReply StandInCommands::forget(const std::string&) { return refusal("forget"); }
CommandReply StandInCommands::open_main(const std::string&) { return refusal("open_main"); }
CommandReply StandInCommands::open_pairing() { return refusal("open_pairing"); }
CommandReply StandInCommands::quit_app() { return refusal("quit_app"); }
CommandReply StandInCommands::set_add_open(bool) { return refusal("set_add_open"); }
CommandReply StandInCommands::set_pc_name(const std::string&) { return refusal("set_pc_name"); }
CommandReply StandInCommands::connection_check() { return refusal("connection_check"); }
CommandReply StandInCommands::dismiss_notice() { return refusal("dismiss_notice"); }
CommandReply StandInCommands::flyout_fit(double, std::optional<double>) { return refusal("flyout_fit"); }
CommandReply StandInCommands::get_strings() { return refusal("get_strings"); }
CommandReply StandInCommands::hide_flyout() { return refusal("hide_flyout"); }
CommandReply StandInCommands::open_bluetooth_settings() { return refusal("open_bluetooth_settings"); }
CommandReply StandInCommands::open_firewall_settings() { return refusal("open_firewall_settings"); }
CommandReply StandInCommands::open_input_settings() { return refusal("open_input_settings"); }
CommandReply StandInCommands::open_link(const std::string&) { return refusal("open_link"); }
CommandReply StandInCommands::open_network_settings() { return refusal("open_network_settings"); }
CommandReply StandInCommands::set_autostart(bool) { return refusal("set_autostart"); }
CommandReply StandInCommands::set_language(const std::string&) { return refusal("set_language"); }
CommandReply StandInCommands::set_notifications(bool) { return refusal("set_notifications"); }
CommandReply StandInCommands::set_place(const std::string&) { return refusal("set_place"); }
CommandReply StandInCommands::set_telemetry(bool) { return refusal("set_telemetry"); }
CommandReply StandInCommands::set_update_checks(bool) { return refusal("set_update_checks"); }

// The slot arrives by value and is spent by this answer, so its destructor at the end of the call
// finds no sink and sends nothing more.
void StandInCommands::bt_unpair(std::string, ReplySlot reply) { reply.answer(refusal("bt_unpair")); }
void StandInCommands::send_report(std::string, std::string, std::optional<std::string>, ReplySlot reply) { reply.answer(refusal("send_report")); }
void StandInCommands::check_update(ReplySlot reply) { reply.answer(refusal("check_update")); }
void StandInCommands::install_update(std::string, ReplySlot reply) { reply.answer(refusal("install_update")); }
void StandInCommands::update_status(ReplySlot reply) { reply.answer(refusal("update_status")); }
void StandInCommands::install_gamepad_driver(ReplySlot reply) { reply.answer(refusal("install_gamepad_driver")); }
void StandInCommands::uninstall_gamepad_driver(ReplySlot reply) { reply.answer(refusal("uninstall_gamepad_driver")); }

// One object serves all six groups, which works because it derives from each group's class and
// holds no fields. The six pointers share its ownership, so replacing one group leaves the others
// valid, and the object goes when the last pointer does.
CommandBodies stand_in_bodies() {
    auto stand_in = std::make_shared<StandInCommands>();
    // One initializer per field of CommandBodies. A field added there without one here would be
    // left null, and the dispatcher needs every pointer set.
    return CommandBodies{stand_in, stand_in, stand_in, stand_in, stand_in, stand_in};
}

}  // namespace mirevo
