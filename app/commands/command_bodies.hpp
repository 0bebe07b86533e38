#pragma once
// The command bodies that the dispatcher does not hold itself, in the groups of the
// program's parts that own them. The dispatcher has read and checked every argument
// before it calls a body, so a body gets its values typed and never sees a bad one.
//
// Threads. Loop bodies run on the event-loop thread, one at a time, inside the dispatch;
// they answer by returning. Task bodies run on a runtime thread inside the task that the
// dispatcher started, and answer through the slot, once, whenever they are done (they may
// hand the slot on to the blocking pool).
//
// Until a group's part is built, StandInCommands answers its commands with
// stand_in_text(name): a refusal, never a pretended success.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/command_call.hpp"
#include "app/commands/command_table.hpp"

namespace mirevo {

// Pairing and phone commands.
class PairingCommands {
public:
    virtual ~PairingCommands() = default;
    virtual CommandReply allow_input() = 0;                                     // true
    virtual CommandReply allow_network() = 0;
    virtual CommandReply answer_sas(std::uint64_t request, bool allow) = 0;
    virtual CommandReply bt_reconnect(const std::string& id) = 0;
    virtual CommandReply close_pairing() = 0;
    virtual CommandReply disconnect_phone(const std::string& id) = 0;
    virtual CommandReply forget(const std::string& id) = 0;
    virtual CommandReply open_main(const std::string& target) = 0;
    virtual CommandReply open_pairing() = 0;
    virtual CommandReply quit_app() = 0;
    virtual CommandReply set_add_open(bool open) = 0;
    virtual CommandReply set_pc_name(const std::string& name) = 0;              // the stored name
};

// Preference, language, link and window commands, and the connection check.
class PreferenceCommands {
public:
    virtual ~PreferenceCommands() = default;
    virtual CommandReply connection_check() = 0;                                // the check object
    virtual CommandReply dismiss_notice() = 0;
    virtual CommandReply flyout_fit(double height, std::optional<double> width) = 0;  // width none: 330
    virtual CommandReply get_strings() = 0;                                     // {"en", "lang", "strings"}
    virtual CommandReply hide_flyout() = 0;
    virtual CommandReply open_bluetooth_settings() = 0;
    virtual CommandReply open_firewall_settings() = 0;
    virtual CommandReply open_input_settings() = 0;
    virtual CommandReply open_link(const std::string& id) = 0;
    virtual CommandReply open_network_settings() = 0;
    virtual CommandReply set_autostart(bool on) = 0;
    virtual CommandReply set_language(const std::string& choice) = 0;
    virtual CommandReply set_notifications(bool on) = 0;
    virtual CommandReply set_place(const std::string& place) = 0;
    virtual CommandReply set_telemetry(bool on) = 0;
    virtual CommandReply set_update_checks(bool enabled) = 0;
};

class BluetoothCommands {
public:
    virtual ~BluetoothCommands() = default;
    virtual void bt_unpair(std::string id, ReplySlot reply) = 0;
};

class ReportCommands {
public:
    virtual ~ReportCommands() = default;
    // Answers the report code (a string).
    virtual void send_report(std::string kind, std::string note, std::optional<std::string> reply_email,
                             ReplySlot reply) = 0;
};

class UpdateCommands {
public:
    virtual ~UpdateCommands() = default;
    virtual void check_update(ReplySlot reply) = 0;
    // On success the program ends or restarts instead of answering.
    virtual void install_update(std::string version, ReplySlot reply) = 0;
    virtual void update_status(ReplySlot reply) = 0;  // the update status object
};

class DriverCommands {
public:
    virtual ~DriverCommands() = default;
    virtual void install_gamepad_driver(ReplySlot reply) = 0;
    virtual void uninstall_gamepad_driver(ReplySlot reply) = 0;
};

// The groups handed to the dispatcher; each pointer must be set (stand_in_bodies gives
// the stand-in for every one, and a part that is built replaces its own).
struct CommandBodies {
    std::shared_ptr<PairingCommands> pairing;
    std::shared_ptr<PreferenceCommands> preferences;
    std::shared_ptr<BluetoothCommands> bluetooth;
    std::shared_ptr<ReportCommands> reports;
    std::shared_ptr<UpdateCommands> updates;
    std::shared_ptr<DriverCommands> driver;
};

// "\"<name>\" is not available yet."
[[nodiscard]] std::string stand_in_text(std::string_view command);

// Answers every command of every group with stand_in_text and changes nothing.
class StandInCommands final : public PairingCommands,
                              public PreferenceCommands,
                              public BluetoothCommands,
                              public ReportCommands,
                              public UpdateCommands,
                              public DriverCommands {
public:
    CommandReply allow_input() override;
    CommandReply allow_network() override;
    CommandReply answer_sas(std::uint64_t request, bool allow) override;
    CommandReply bt_reconnect(const std::string& id) override;
    CommandReply close_pairing() override;
    CommandReply disconnect_phone(const std::string& id) override;
    CommandReply forget(const std::string& id) override;
    CommandReply open_main(const std::string& target) override;
    CommandReply open_pairing() override;
    CommandReply quit_app() override;
    CommandReply set_add_open(bool open) override;
    CommandReply set_pc_name(const std::string& name) override;

    CommandReply connection_check() override;
    CommandReply dismiss_notice() override;
    CommandReply flyout_fit(double height, std::optional<double> width) override;
    CommandReply get_strings() override;
    CommandReply hide_flyout() override;
    CommandReply open_bluetooth_settings() override;
    CommandReply open_firewall_settings() override;
    CommandReply open_input_settings() override;
    CommandReply open_link(const std::string& id) override;
    CommandReply open_network_settings() override;
    CommandReply set_autostart(bool on) override;
    CommandReply set_language(const std::string& choice) override;
    CommandReply set_notifications(bool on) override;
    CommandReply set_place(const std::string& place) override;
    CommandReply set_telemetry(bool on) override;
    CommandReply set_update_checks(bool enabled) override;

    void bt_unpair(std::string id, ReplySlot reply) override;
    void send_report(std::string kind, std::string note, std::optional<std::string> reply_email,
                     ReplySlot reply) override;
    void check_update(ReplySlot reply) override;
    void install_update(std::string version, ReplySlot reply) override;
    void update_status(ReplySlot reply) override;
    void install_gamepad_driver(ReplySlot reply) override;
    void uninstall_gamepad_driver(ReplySlot reply) override;
};

[[nodiscard]] CommandBodies stand_in_bodies();

}  // namespace mirevo
