/*
 * Holds the fixed command table and two ways into it: by id, as a plain index, and by name,
 * through a second array of pointers sorted for binary search. Both arrays are built at compile
 * time, and a static_assert stops the build when the rows do not line up with CommandId. Nothing
 * here changes at run time, so the references, pointers and spans handed out stay valid for the
 * whole run of the program.
 */
#include "app/commands/command_table.hpp"

#include <algorithm>
#include <array>

namespace mirevo {
namespace {

using K = ArgumentKind;
using R = CommandRun;
using G = CommandGroup;

// The rows below keep spans into these arrays, not copies, so the arrays must have static storage,
// which namespace scope gives them. An array of size zero yields an empty span, so a command
// without arguments needs no special case.
constexpr std::array<ArgumentSpec, 0> no_arguments{};
constexpr std::array<ArgumentSpec, 2> answer_sas_arguments{{{"request", K::unsigned_integer}, {"allow", K::boolean}}};
// Shared by five commands, among them open_link, where the id is not a phone's. Changing the key
// or kind here changes all five.
constexpr std::array<ArgumentSpec, 1> id_argument{{{"id", K::string}}};
constexpr std::array<ArgumentSpec, 2> edit_preset_arguments{{{"phoneId", K::string}, {"operation", K::object}}};
constexpr std::array<ArgumentSpec, 2> flyout_fit_arguments{{{"height", K::number}, {"width", K::optional_number}}};
constexpr std::array<ArgumentSpec, 1> version_argument{{{"version", K::string}}};
constexpr std::array<ArgumentSpec, 1> target_argument{{{"target", K::string}}};
constexpr std::array<ArgumentSpec, 1> phone_id_argument{{{"phoneId", K::string}}};
constexpr std::array<ArgumentSpec, 3> send_report_arguments{
    {{"kind", K::string}, {"note", K::string}, {"replyEmail", K::optional_string}}};
constexpr std::array<ArgumentSpec, 1> open_argument{{{"open", K::boolean}}};
constexpr std::array<ArgumentSpec, 1> on_argument{{{"on", K::boolean}}};
constexpr std::array<ArgumentSpec, 1> enabled_argument{{{"enabled", K::boolean}}};
constexpr std::array<ArgumentSpec, 1> choice_argument{{{"choice", K::string}}};
constexpr std::array<ArgumentSpec, 1> name_argument{{{"name", K::string}}};
constexpr std::array<ArgumentSpec, 1> place_argument{{{"place", K::string}}};
constexpr std::array<ArgumentSpec, 4> watch_presets_arguments{{{"phoneId", K::optional_string},
                                                              {"presetId", K::optional_string},
                                                              {"dark", K::optional_boolean},
                                                              {"previewOnly", K::optional_boolean}}};

using C = CommandId;
// A new command needs its enumerator, a raised command_count and a row at the matching place. Too
// many rows do not compile. A missing row leaves an empty one at the end, whose id is 0 instead of
// 41, and table_is_well_formed rejects it.
constexpr std::array<CommandSpec, command_count> table{{
    {C::allow_input, "allow_input", no_arguments, R::loop, G::pairing},
    {C::allow_network, "allow_network", no_arguments, R::loop, G::pairing},
    {C::answer_sas, "answer_sas", answer_sas_arguments, R::loop, G::pairing},
    {C::bt_reconnect, "bt_reconnect", id_argument, R::loop, G::pairing},
    {C::bt_unpair, "bt_unpair", id_argument, R::task, G::bluetooth},
    {C::check_update, "check_update", no_arguments, R::task, G::updates},
    {C::close_pairing, "close_pairing", no_arguments, R::loop, G::pairing},
    {C::connection_check, "connection_check", no_arguments, R::loop, G::preferences},
    {C::disconnect_phone, "disconnect_phone", id_argument, R::loop, G::pairing},
    {C::dismiss_notice, "dismiss_notice", no_arguments, R::loop, G::preferences},
    {C::edit_preset, "edit_preset", edit_preset_arguments, R::loop, G::presets},
    {C::flyout_fit, "flyout_fit", flyout_fit_arguments, R::loop, G::preferences},
    {C::forget, "forget", id_argument, R::write, G::pairing},
    {C::get_strings, "get_strings", no_arguments, R::loop, G::preferences},
    {C::get_view, "get_view", no_arguments, R::loop, G::view},
    {C::hide_flyout, "hide_flyout", no_arguments, R::loop, G::preferences},
    {C::install_gamepad_driver, "install_gamepad_driver", no_arguments, R::task, G::driver},
    {C::install_update, "install_update", version_argument, R::task, G::updates},
    {C::open_bluetooth_settings, "open_bluetooth_settings", no_arguments, R::loop, G::preferences},
    {C::open_firewall_settings, "open_firewall_settings", no_arguments, R::loop, G::preferences},
    {C::open_input_settings, "open_input_settings", no_arguments, R::loop, G::preferences},
    {C::open_link, "open_link", id_argument, R::loop, G::preferences},
    {C::open_main, "open_main", target_argument, R::loop, G::pairing},
    {C::open_network_settings, "open_network_settings", no_arguments, R::loop, G::preferences},
    {C::open_pairing, "open_pairing", no_arguments, R::loop, G::pairing},
    {C::preset_editor_catalog, "preset_editor_catalog", phone_id_argument, R::loop, G::presets},
    {C::preset_interaction, "preset_interaction", phone_id_argument, R::loop, G::presets},
    {C::preset_snapshot, "preset_snapshot", phone_id_argument, R::loop, G::presets},
    {C::quit_app, "quit_app", no_arguments, R::loop, G::pairing},
    {C::send_report, "send_report", send_report_arguments, R::task, G::reports},
    {C::set_add_open, "set_add_open", open_argument, R::loop, G::pairing},
    {C::set_autostart, "set_autostart", on_argument, R::write, G::preferences},
    {C::set_input_monitor, "set_input_monitor", enabled_argument, R::loop, G::input},
    {C::set_language, "set_language", choice_argument, R::write, G::preferences},
    {C::set_notifications, "set_notifications", on_argument, R::write, G::preferences},
    {C::set_pc_name, "set_pc_name", name_argument, R::write, G::pairing},
    {C::set_place, "set_place", place_argument, R::loop, G::preferences},
    {C::set_telemetry, "set_telemetry", on_argument, R::write, G::preferences},
    {C::set_update_checks, "set_update_checks", enabled_argument, R::write, G::preferences},
    {C::uninstall_gamepad_driver, "uninstall_gamepad_driver", no_arguments, R::task, G::driver},
    {C::update_status, "update_status", no_arguments, R::task, G::updates},
    {C::watch_presets, "watch_presets", watch_presets_arguments, R::loop, G::presets},
}};

// Shorter names first, then the bytes: the order in which find_command searches.
constexpr bool length_then_bytes(std::string_view a, std::string_view b) noexcept {
    // Length decides first, so forget (6 bytes) comes before open_link (9), and most comparisons
    // never touch the bytes. Between open_link and open_main, both 9 long, the bytes decide: l
    // comes before m.
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

// Sorts pointers and leaves the table itself in place, because command_spec depends on each row
// standing at the index of its id.
constexpr std::array<const CommandSpec*, command_count> make_search_order() {
    std::array<const CommandSpec*, command_count> order{};
    // Each slot must be filled before the sort, since the comparison dereferences both pointers.
    for (std::size_t i = 0; i < command_count; ++i) order[i] = &table[i];
    std::sort(order.begin(), order.end(),
              [](const CommandSpec* a, const CommandSpec* b) { return length_then_bytes(a->name, b->name); });
    return order;
}

// Checks the two orders that a row must keep, id and name. The arguments, run and group of a row
// are not checked, so a wrong one there still compiles.
constexpr bool table_is_well_formed() {
    for (std::size_t i = 0; i < command_count; ++i) {
        if (static_cast<std::size_t>(table[i].id) != i) return false;
        // The strict comparison also refuses a duplicate name, which would otherwise make one of
        // the two commands impossible to find. The first row has no predecessor, hence the test of
        // i.
        if (i > 0 && !(table[i - 1].name < table[i].name)) return false;
    }
    return true;
}
static_assert(table_is_well_formed(), "the table is indexed by CommandId and sorted by name");

// Must stand after the table, whose rows it points to.
constexpr std::array<const CommandSpec*, command_count> search_order = make_search_order();

}  // namespace

std::string_view argument_kind_name(ArgumentKind kind) noexcept {
    switch (kind) {
        case K::string: return "string";
        case K::optional_string: return "optional string";
        case K::boolean: return "boolean";
        case K::optional_boolean: return "optional boolean";
        case K::unsigned_integer: return "unsigned integer";
        case K::number: return "number";
        case K::optional_number: return "optional number";
        case K::object: return "object";
    }
    // Only a value outside the enumerators gets here.
    return "unknown";
}

std::span<const CommandSpec> command_table() noexcept { return table; }

// No range check: the id must be one of the enumerators. A number cast to CommandId that is 42 or
// more would read past the end of the table.
const CommandSpec& command_spec(CommandId id) noexcept { return table[static_cast<std::size_t>(id)]; }

// The search must compare by the same rule that sorted search_order; with another rule,
// lower_bound could miss names that exist. Over 42 entries it needs about six comparisons.
const CommandSpec* find_command(std::string_view name) noexcept {
    const auto found = std::lower_bound(search_order.begin(), search_order.end(), name,
                                        [](const CommandSpec* spec, std::string_view wanted) {
                                            return length_then_bytes(spec->name, wanted);
                                        });
    // lower_bound gives the first entry not ordered before the name, which need not be equal:
    // forge (5 bytes) lands on forget and is refused by the name test. A name longer than the
    // longest entry, 24 bytes, lands on the end, so that test must come first, before the pointer
    // is read.
    if (found == search_order.end() || (*found)->name != name) return nullptr;
    return *found;
}

}  // namespace mirevo
