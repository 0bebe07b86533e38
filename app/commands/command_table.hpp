#pragma once
// The 42 commands that the two windows may invoke: each one's name, its arguments with
// their kinds in reading order, whether it runs on the event-loop thread or as a task on
// the runtime, and which group of bodies answers it. The table is the only place that
// knows the names; the dispatcher looks a name up here before anything else happens.
//
// Constant data; any thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace mirevo {

// How one argument is read from the call's JSON object.
enum class ArgumentKind : std::uint8_t {
    string,             // a JSON string, required
    optional_string,    // a string, or none when the key is absent or null
    boolean,            // true or false, required
    optional_boolean,   // true, false, or none when absent or null
    unsigned_integer,   // a JSON integer that is not negative (no fraction, no exponent form)
    number,             // any JSON number, read as a 64-bit float
    optional_number,    // a number, or none when absent or null
    object,             // any JSON object, read further by the command's own reader
};

[[nodiscard]] std::string_view argument_kind_name(ArgumentKind kind) noexcept;

// "loop": runs to its end on the event-loop thread inside the dispatch. "task": started on
// the asynchronous runtime; the dispatch returns at once and the task answers when it ends.
// "write": a short command that writes a file (a settings marker, the autostart entry, the
// PC name, the phone registry after a forget, each synced to the disk); started on the dispatcher's file runner, one at a time in the order
// called, so that a busy disk never holds up the event loop; the dispatch returns at once.
enum class CommandRun : std::uint8_t { loop, task, write };

// Who answers a command: the bodies built with the dispatcher, or one of the groups of
// bodies that the program hands in (CommandBodies).
enum class CommandGroup : std::uint8_t {
    view,         // get_view
    input,        // set_input_monitor
    presets,      // the preset editor's five commands
    pairing,      // pairing and phone commands
    preferences,  // preference, language, link and window commands
    bluetooth,    // bt_unpair
    reports,      // send_report
    updates,      // check_update, install_update, update_status
    driver,       // install_gamepad_driver, uninstall_gamepad_driver
};

// In table order, which is the byte order of the names.
enum class CommandId : std::uint8_t {
    allow_input,
    allow_network,
    answer_sas,
    bt_reconnect,
    bt_unpair,
    check_update,
    close_pairing,
    connection_check,
    disconnect_phone,
    dismiss_notice,
    edit_preset,
    flyout_fit,
    forget,
    get_strings,
    get_view,
    hide_flyout,
    install_gamepad_driver,
    install_update,
    open_bluetooth_settings,
    open_firewall_settings,
    open_input_settings,
    open_link,
    open_main,
    open_network_settings,
    open_pairing,
    preset_editor_catalog,
    preset_interaction,
    preset_snapshot,
    quit_app,
    send_report,
    set_add_open,
    set_autostart,
    set_input_monitor,
    set_language,
    set_notifications,
    set_pc_name,
    set_place,
    set_telemetry,
    set_update_checks,
    uninstall_gamepad_driver,
    update_status,
    watch_presets,
};

inline constexpr std::size_t command_count = 42;

struct ArgumentSpec {
    std::string_view key;  // camel case for several words: "phoneId", "replyEmail"
    ArgumentKind kind;
    bool operator==(const ArgumentSpec&) const = default;
};

struct CommandSpec {
    CommandId id;
    std::string_view name;
    std::span<const ArgumentSpec> arguments;  // in reading order
    CommandRun run;
    CommandGroup group;
};

// All 42, indexed by CommandId.
[[nodiscard]] std::span<const CommandSpec> command_table() noexcept;
[[nodiscard]] const CommandSpec& command_spec(CommandId id) noexcept;

// The command of exactly this name (bytes compared, case-sensitive: "Forget" and "forget "
// are no commands), found by the name's length and then its bytes; null for any other name.
[[nodiscard]] const CommandSpec* find_command(std::string_view name) noexcept;

}  // namespace mirevo
