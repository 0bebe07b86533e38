/*
 * Turns one phone's Bluetooth report into changes of the shared server state. The payload is
 * parsed before any lock is taken, then applied under the state lock with the side tables locked
 * one after the other inside it. The resulting flags decide, once the state lock is released,
 * whether a registry write is asked for and whether the application is told.
 */
#include "core/server/session_bluetooth.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/frame/message.hpp"
#include "core/server/registry.hpp"
#include "core/server/registry_saver.hpp"
#include "core/server/session_table.hpp"

namespace mirevo {
namespace {

// Keeps "absent" apart from false: a missing member, or one such as 1 or "true" that is not a JSON
// boolean, gives none.
std::optional<bool> bool_member(const nlohmann::json& value, const char* name) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find(name);
    if (found == value.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

struct Changes {
    bool tells = false;      // bt_tells_link, in the registry
    bool bluetooth = false;  // bt_name or bt_bonded, in the registry
    bool carries = false;
};

// The report's effect, with `state` held.
Changes apply_locked(Server& server, ServerState& state, std::string_view phone_id, std::string name,
                     std::optional<bool> bonded, std::optional<bool> linked, std::vector<std::string> carries) {
    Changes changes;
    // An absent "linked" is not the same as false: false is stored as a report, while absence
    // removes the phone's earlier one.
    if (linked) {
        (*server.bt_linked.lock())[std::string(phone_id)] = *linked;
        changes.tells = set_phone_tells_link(state.store, phone_id);
        if (const Phone* stored = find_phone(state.store.phones, phone_id);
            name.empty() && stored != nullptr && !stored->bt_name.empty()) {
            name = stored->bt_name;
            // A bond is inferred only when the report names neither name nor bond and a name is
            // stored. {"linked": true} then gives bonded = true; {"linked": false} does so only if
            // the stored bond is already true, and otherwise leaves it unset.
            if (!bonded) {
                if (*linked || stored->bt_bonded == true) bonded = true;
            }
        }
    } else {
        auto links = server.bt_linked.lock();
        if (const auto found = links->find(phone_id); found != links->end()) links->erase(found);
    }

    changes.bluetooth = set_phone_bluetooth(state.store, phone_id, std::move(name), bonded);

    {
        auto all = server.bt_carries.lock();
        auto found = all->find(phone_id);
        // A phone without an entry counts as carrying nothing, so a first empty report is no
        // change. The comparison heeds order. It must come before the move below, which empties
        // `carries`.
        const std::vector<std::string> before = found == all->end() ? std::vector<std::string>{} : found->second;
        changes.carries = before != carries;
        (*all)[std::string(phone_id)] = std::move(carries);
    }
    return changes;
}

}  // namespace

void apply_bluetooth_status(Server& server, std::uint64_t session_number, std::string_view phone_id,
                            std::span<const std::uint8_t> payload) {
    auto parsed = parse_message(payload);
    if (!parsed) return;
    const nlohmann::json& status = *parsed;
    std::string name = read_text_field(status, "name", 64);
    std::optional<bool> bonded = bool_member(status, "bonded");
    std::vector<std::string> carries;
    if (status.is_object()) {
        if (const auto found = status.find("carries"); found != status.end()) {
            // A missing or unreadable list becomes an empty one, which replaces what was stored
            // before.
            carries = read_input_caps(&*found).value_or(std::vector<std::string>{});
        }
    }
    const std::optional<bool> linked = bool_member(status, "linked");

    Changes changes;
    {
        auto state = server.state.lock();
        // Checked under the same lock as the update, so the session cannot be removed in between;
        // a late report from a session already gone changes nothing.
        if (find_session_entry(state->sessions, session_number) == nullptr) return;
        changes = apply_locked(server, *state, phone_id, std::move(name), bonded, linked, std::move(carries));
    }
    // The registry's part is written at most once a second for the phone, the newest winning.
    if (changes.tells || changes.bluetooth) server.registry_saver->request_paced(phone_id, bluetooth_save_interval);
    if (changes.tells || changes.bluetooth || changes.carries) {
        broadcast(server, ServerEvent{ServerEvent::PhoneChanged{std::string(phone_id)}});
    }
}

}  // namespace mirevo

