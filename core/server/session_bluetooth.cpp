#include "core/server/session_bluetooth.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/frame/message.hpp"
#include "core/server/registry.hpp"
#include "core/server/session_table.hpp"

namespace mirevo {
namespace {

std::optional<bool> bool_member(const nlohmann::json& value, const char* name) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find(name);
    if (found == value.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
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
            carries = read_input_caps(&*found).value_or(std::vector<std::string>{});
        }
    }
    const std::optional<bool> linked = bool_member(status, "linked");

    auto state = server.state.lock();
    if (find_session_entry(state->sessions, session_number) == nullptr) return;

    bool tells_changed = false;
    if (linked) {
        (*server.bt_linked.lock())[std::string(phone_id)] = *linked;
        tells_changed = set_phone_tells_link(state->store, phone_id).value_or(false);
        if (const Phone* stored = find_phone(state->store.phones, phone_id);
            name.empty() && stored != nullptr && !stored->bt_name.empty()) {
            name = stored->bt_name;
            if (!bonded) {
                if (*linked || stored->bt_bonded == true) bonded = true;
            }
        }
    } else {
        auto links = server.bt_linked.lock();
        if (const auto found = links->find(phone_id); found != links->end()) links->erase(found);
    }

    const bool bluetooth_changed =
        set_phone_bluetooth(state->store, phone_id, std::move(name), bonded).value_or(false);

    bool carries_changed = false;
    {
        auto all = server.bt_carries.lock();
        auto found = all->find(phone_id);
        const std::vector<std::string> before = found == all->end() ? std::vector<std::string>{} : found->second;
        carries_changed = before != carries;
        (*all)[std::string(phone_id)] = std::move(carries);
    }

    if (tells_changed || bluetooth_changed || carries_changed) {
        broadcast(server, ServerEvent{ServerEvent::PhoneChanged{std::string(phone_id)}});
    }
}

}  // namespace mirevo
