/*
 * Reads and changes the phone registry, the PC name, the update claim and related server state
 * under their locks. A registry change edits the record in memory and adds an UnsavedChange with
 * its undo to the store; the saver later writes the list or runs the undo. Writes are asked for
 * only after the state lock is released, because the saver takes that lock itself. forget_phone is
 * the one operation here that waits for the result of its write.
 */
#include "core/server/registry.hpp"

#include "core/frame/utf8.hpp"
#include "core/server/registry_saver.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/server/session_table.hpp"

namespace mirevo {
namespace {

constexpr char32_t replacement_char = 0xFFFD;

// One character from the front of `text`: its scalar value and its length in bytes. A
// byte that does not start a well-formed sequence (overlong forms, surrogates and values
// above U+10FFFF included) is one U+FFFD of length 1.
std::pair<char32_t, std::size_t> next_char(std::string_view text) {
    // The text must not be empty, since its first byte is read without a check. The cast keeps
    // bytes from 0x80 up from turning negative where char is signed.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t min_value = 0;
    // C0 and C1 are left out because they could only start overlong forms, and F5 and up because
    // they would pass U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, min_value = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, min_value = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, min_value = 0x10000;
    } else {
        return {replacement_char, 1};
    }
    // Only one byte is used up for a cut-off sequence, so the rest is read afresh: E2 82 at the
    // end of the text gives two U+FFFD.
    if (text.size() < length) return {replacement_char, 1};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {replacement_char, 1};
        // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
        // 0x20AC, the euro sign.
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // The lead byte alone does not rule out every bad form: E0 80 80 has the right shape but gives
    // 0, below the minimum of 0x800 for three bytes.
    if (value < min_value || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {replacement_char, 1};
    return {value, length};
}


bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    // clean_pc_name has already dropped U+0009 to U+000D and U+0085 as control characters, so its
    // trimming meets only the others, such as U+0020 and U+3000.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::vector<Phone> phones_snapshot(const Server& server) {
    auto state = server.state.lock();
    return clone_phones(state->store.phones);
}

std::vector<std::string> connected_phone_ids(const Server& server) {
    auto state = server.state.lock();
    return collect_session_ids(state->sessions);
}

std::string pc_name(const Server& server) { return *server.pc_name.read(); }

std::string clean_pc_name(std::string_view text) {
    std::vector<char32_t> kept;
    // Dropped control characters do not count towards the limit, but white space does, as trimming
    // comes later: 64 spaces followed by a name clean to an empty string.
    while (!text.empty() && kept.size() < pc_name_max_chars) {
        const auto [c, length] = next_char(text);
        text.remove_prefix(length);
        if (!is_control(c)) kept.push_back(c);
    }
    auto first = std::find_if_not(kept.begin(), kept.end(), is_white_space);
    // The backward search stops at `first`, and base() gives the position just after the last
    // character to keep. When all is white space, `first` is the end, the search range is empty
    // and both ends meet.
    auto last = std::find_if_not(kept.rbegin(), std::make_reverse_iterator(first), is_white_space).base();
    std::string cleaned;
    for (auto it = first; it < last; ++it) append_utf8(cleaned, *it);
    return cleaned;
}

std::string store_pc_name(Server& server, std::string_view text) {
    std::string name = clean_pc_name(text);
    // The configured name is taken as it stands, without cleaning.
    if (name.empty()) name = server.config.pc_name;
    *server.pc_name.write() = name;
    broadcast(server, ServerEvent{ServerEvent::Changed{}});
    return name;
}

std::expected<void, std::string> forget_phone(Server& server, std::string_view phone_id) {
    // Told by the write that covers the removal: the flush below, or one already on its way.
    auto outcome = std::make_shared<std::optional<std::expected<void, std::string>>>();
    {
        auto state = server.state.lock();
        auto& phones = state->store.phones;
        const auto found = std::find_if(phones.begin(), phones.end(), [&](const Phone& p) { return p.id == phone_id; });
        if (found == phones.end()) {
            // No record has to be written here, so the session can be closed under this same hold.
            close_phone_session(server, *state, phone_id, CloseCode::Revoked, "revoked");
            return {};
        }
        // Taken before the erase, so that the undo can put the record back in its place. The list
        // may have shrunk by then: position 3 in a list of two becomes 2, the end.
        const auto position = static_cast<std::size_t>(found - phones.begin());
        Phone removed = std::move(*found);
        phones.erase(found);
        state->store.unsaved.push_back(UnsavedChange{
            [position, removed = std::move(removed)](std::vector<Phone>& list) {
                // A pairing of the id since then keeps its record.
                if (find_phone(list, removed.id) != nullptr) return;
                list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(position, list.size())), removed);
            },
            [outcome](const std::expected<void, std::string>& written) { *outcome = written; }});
    }
    // Runs with `state` released, since the write locks it again. If another writer has already
    // taken this change, flush waits for it to finish, and `outcome` is filled by then.
    server.registry_saver->flush();
    // Stays empty when no write reported on this change, for example because the saver no longer
    // has a server. That counts as a failure, and the session stays open.
    if (!*outcome) return std::unexpected(std::string("the registry was not written"));
    if (!**outcome) return std::unexpected((*outcome)->error());
    auto state = server.state.lock();
    // A new pairing of the phone since the removal is a phone of its own.
    if (find_phone(state->store.phones, phone_id) == nullptr) {
        close_phone_session(server, *state, phone_id, CloseCode::Revoked, "revoked");
    }
    return {};
}

void disconnect_by_host(Server& server, std::string_view phone_id) {
    {
        auto state = server.state.lock();
        close_phone_session(server, *state, phone_id, CloseCode::HostDisconnected, "host_disconnected");
    }
    // Outside the block above because a saver without a runner writes within this call and locks
    // `state` itself.
    save_registry_soon(server);
}

bool session_is_current(const Server& server, std::uint64_t session_number) {
    auto state = server.state.lock();
    return find_session_entry(state->sessions, session_number) != nullptr;
}

bool has_blocked_app(const Server& server) {
    return server.blocked_app.lock()->has_value();
}

void set_blocked_app(Server& server, std::optional<std::string> name) { *server.blocked_app.lock() = std::move(name); }

namespace {

// The caller holds `state` and passes in the time, so check and claim can share one hold.
bool update_idle_locked(const ServerState& state, SteadyTime now) {
    if (state.closed || state.updating) return false;
    if (!state.sessions.empty()) return false;
    if (state.pairings_in_progress != 0 || state.pending_sas.has_value()) return false;
    // A window past its deadline counts as closed; it is not ended here.
    return !state.window.is_open_at(now);
}

}  // namespace

// The answer may be out of date once the lock is released; claim_for_update is the call to act on.
bool is_update_idle(const Server& server) {
    const SteadyTime now = server.clock->steady_now();
    auto state = server.state.lock();
    return update_idle_locked(*state, now);
}

bool claim_for_update(Server& server) {
    const SteadyTime now = server.clock->steady_now();
    auto state = server.state.lock();
    // Check and set share one lock hold, so no session or pairing can be added to the state
    // between them.
    if (!update_idle_locked(*state, now)) return false;
    state->updating = true;
    return true;
}

void release_update_claim(Server& server) { server.state.lock()->updating = false; }

bool connected_phones_have_bt(const Server& server) {
    const std::vector<std::string> ids = connected_phone_ids(server);
    if (ids.empty()) return false;
    for (const std::string& id : ids) {
        {
            auto state = server.state.lock();
            // The ids were copied under an earlier hold, so a phone may have left since; that
            // makes the whole answer false.
            if (state->sessions.find(id) == state->sessions.end()) return false;
            const Phone* phone = find_phone(state->store.phones, id);
            // Comparing the optional with true makes an unknown bond count as not bonded.
            if (phone == nullptr || phone->bt_bonded != true) return false;
        }
        auto view = server.bt_view.lock();
        const auto entry = view->find(id);
        // A missing entry, a wrong JSON type or a missing "paired" all count as not paired.
        if (entry == view->end() || !entry->second.is_object()) return false;
        const auto paired = entry->second.find("paired");
        if (paired == entry->second.end() || !paired->is_boolean() || !paired->get<bool>()) return false;
    }
    return true;
}

std::vector<std::string> collect_session_ids(const SessionMap& sessions) {
    std::vector<std::string> ids;
    ids.reserve(sessions.size());
    for (const auto& [id, entry] : sessions) ids.push_back(id);
    return ids;
}

// The pointer leads into the vector, so it holds only until the list is changed in size or order.
const Phone* find_phone(const std::vector<Phone>& phones, std::string_view phone_id) {
    for (const Phone& phone : phones) {
        if (phone.id == phone_id) return &phone;
    }
    return nullptr;
}

Phone* find_phone(std::vector<Phone>& phones, std::string_view phone_id) {
    // as_const picks the const overload; without it this function would call itself. The cast is
    // sound because the list came in as non-const.
    return const_cast<Phone*>(find_phone(std::as_const(phones), phone_id));
}

bool set_phone_bluetooth(PhoneStore& store, std::string_view phone_id, std::string bt_name,
                         std::optional<bool> bonded) {
    Phone* phone = find_phone(store.phones, phone_id);
    if (phone == nullptr) return false;
    if (phone->bt_name == bt_name && phone->bt_bonded == bonded) return false;
    std::string old_name = std::exchange(phone->bt_name, std::move(bt_name));
    const std::optional<bool> old_bonded = std::exchange(phone->bt_bonded, bonded);
    // The undo looks the phone up by id, as the list may have moved its records. It restores both
    // old values only if both new ones are still there, so a later change is not overwritten.
    store.unsaved.push_back(UnsavedChange{
        [id = phone->id, old_name = std::move(old_name), old_bonded, name = phone->bt_name,
         bonded](std::vector<Phone>& phones) {
            Phone* now = find_phone(phones, id);
            if (now == nullptr || now->bt_name != name || now->bt_bonded != bonded) return;
            now->bt_name = old_name;
            now->bt_bonded = old_bonded;
        },
        {}});
    return true;
}

bool set_phone_tells_link(PhoneStore& store, std::string_view phone_id) {
    Phone* phone = find_phone(store.phones, phone_id);
    if (phone == nullptr || phone->bt_tells_link) return false;
    phone->bt_tells_link = true;
    // No value check is needed in this undo: the flag only goes from false to true, so the old
    // value was false.
    store.unsaved.push_back(UnsavedChange{[id = phone->id](std::vector<Phone>& phones) {
                                              if (Phone* now = find_phone(phones, id)) now->bt_tells_link = false;
                                          },
                                          {}});
    return true;
}

bool set_phone_last_seen(PhoneStore& store, std::string_view phone_id, std::uint64_t unix_seconds) {
    Phone* phone = find_phone(store.phones, phone_id);
    if (phone == nullptr || phone->last_seen == unix_seconds) return false;
    const std::uint64_t old = std::exchange(phone->last_seen, unix_seconds);
    // With last_seen going from 100 to 160, a failed write puts back 100 if it still reads 160; if
    // it reads 220 by then, it is left alone.
    store.unsaved.push_back(UnsavedChange{[id = phone->id, old, unix_seconds](std::vector<Phone>& phones) {
                                              Phone* now = find_phone(phones, id);
                                              if (now != nullptr && now->last_seen == unix_seconds) now->last_seen = old;
                                          },
                                          {}});
    return true;
}

void save_registry_soon(Server& server) { server.registry_saver->request(); }

}  // namespace mirevo
