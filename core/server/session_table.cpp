#include "core/server/session_table.hpp"

#include <string>
#include <utility>

#include "core/server/registry.hpp"

namespace mirevo {

void close_phone_session(Server& server, ServerState& state, std::string_view phone_id_in, CloseCode code,
                         std::string_view reason_in) {
    // Own copies: the caller's views may point into the entry that is removed here.
    const std::string phone_id(phone_id_in);
    const std::string reason(reason_in);
    const auto found = state.sessions.find(phone_id);
    if (found == state.sessions.end()) return;
    // The entry is released when this function returns: its control sender (the slot then
    // counts as closed), its gate reference, its mirror and its motion channel.
    Session entry = std::move(found->second);
    state.sessions.erase(found);

    // The pump stops typing for a gate that is no longer active, then forgets the session.
    if (entry.input) entry.input->deactivate();
    InputMessage ended;
    ended.value = InputMessage::SessionEnded{entry.number};
    (void)server.input.send(std::move(ended));  // a closed channel is ignored

    // Wakes the task, which writes the closing frame and ends; nothing when it is gone.
    (void)entry.control.store(code);

    if (state.sessions.empty()) *server.blocked_app.lock() = std::nullopt;
    {
        auto carries = server.bt_carries.lock();
        if (auto it = carries->find(phone_id); it != carries->end()) carries->erase(it);
    }
    {
        auto linked = server.bt_linked.lock();
        if (auto it = linked->find(phone_id); it != linked->end()) linked->erase(it);
    }

    // Only a session that the application saw start is seen to end.
    if (entry.announced) {
        if (reason != "revoked") set_phone_last_seen(state.store, phone_id, server.clock->unix_now());
        broadcast(server, ServerEvent{ServerEvent::SessionEnded{phone_id, reason}});
    }
}

void close_session_by_number(Server& server, std::uint64_t session_number, std::string_view reason) {
    {
        auto state = server.state.lock();
        const Session* entry = find_session_entry(state->sessions, session_number);
        if (entry == nullptr) return;
        close_phone_session(server, *state, entry->phone_id, CloseCode::Other, reason);
    }
    save_registry_soon(server);
}

Session* find_session_entry(SessionMap& sessions, std::uint64_t session_number) {
    for (auto& [id, entry] : sessions) {
        if (entry.number == session_number) return &entry;
    }
    return nullptr;
}

const Session* find_session_entry(const SessionMap& sessions, std::uint64_t session_number) {
    for (const auto& [id, entry] : sessions) {
        if (entry.number == session_number) return &entry;
    }
    return nullptr;
}

std::shared_ptr<SessionInput> new_session_input(std::uint64_t session_number) {
    return std::make_shared<SessionInput>(session_number);
}

}  // namespace mirevo
