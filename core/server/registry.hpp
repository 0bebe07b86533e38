#pragma once
// The small operations through which the rest of the program reads and changes the
// server: the phone registry, the PC name, the connected phones, the recorded blocking
// program and the update claim.
//
// Every registry change follows one rule: change the record in memory under `state` and
// note there how to undo it; once `state` is released the registry's saver
// (registry_saver.hpp) writes the whole registry, outside the lock and off the link
// thread, and when that write fails it puts the old values back. So memory never keeps a
// registry that "phones.bin" could not take.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/server/server.hpp"

namespace mirevo {

// PC names keep at most this many characters (Unicode scalar values).
inline constexpr std::size_t pc_name_max_chars = 64;

// --- Operations on the server; each takes and releases the lock it needs. -------------

// A deep copy of the registry, in registry order.            (state)
[[nodiscard]] std::vector<Phone> phones_snapshot(const Server& server);
// The phone ids that have a session; no order is promised.   (state)
[[nodiscard]] std::vector<std::string> connected_phone_ids(const Server& server);
// A copy of the PC name shown to phones.                    (pc_name, read)
[[nodiscard]] std::string pc_name(const Server& server);

// store_pc_name's cleaning alone: control characters (U+0000-U+001F, U+007F-U+009F)
// dropped, the first 64 remaining characters kept and the rest ignored, then Unicode
// white space trimmed from both ends. May be empty. A byte that is not UTF-8 counts as
// one U+FFFD.
[[nodiscard]] std::string clean_pc_name(std::string_view text);
// Cleans and stores a new PC name (config.pc_name when nothing is left), broadcasts
// Changed after releasing the lock, and returns the stored name. (pc_name, write)
std::string store_pc_name(Server& server, std::string_view text);

// Removes the phone from the registry, writes it, and closes the phone's session with
// "revoked". A failed write puts the record back at its place, keeps the session and
// returns the error. An unknown id succeeds (and still closes a session of that id).
// Writes in the caller, with no lock held (state: before and after the write, not across).
[[nodiscard]] std::expected<void, std::string> forget_phone(Server& server, std::string_view phone_id);
// Closes the phone's session with "host_disconnected"; nothing when it has none. (state,
// then the last-seen stamp's write asked for)
void disconnect_by_host(Server& server, std::string_view phone_id);
// Whether a session with this number is registered.          (state)
[[nodiscard]] bool session_is_current(const Server& server, std::uint64_t session_number);

// Whether a blocking program is recorded (an empty name counts). (blocked_app)
[[nodiscard]] bool has_blocked_app(const Server& server);
// Records the name, or clears the record when none is given.      (blocked_app)
void set_blocked_app(Server& server, std::optional<std::string> name);

// Not quitting, not updating, no session, no pairing attempt or code confirmation, and
// no pairing window whose deadline lies ahead.               (state)
[[nodiscard]] bool is_update_idle(const Server& server);
// Sets `updating` when the server is idle; false and no change otherwise. (state)
[[nodiscard]] bool claim_for_update(Server& server);
// Clears `updating`.                                         (state)
void release_update_claim(Server& server);

// True only when at least one phone is connected and every connected phone is still
// connected, Bluetooth-bonded in the registry and shown as "paired" in bt_view.
// (state, then bt_view, never both)
[[nodiscard]] bool connected_phones_have_bt(const Server& server);

// --- Helpers for callers that already hold `state`. ---------------------------------

// The ids of every entry, in the map's order.
[[nodiscard]] std::vector<std::string> collect_session_ids(const SessionMap& sessions);

// The first record whose id equals `phone_id` byte for byte.
[[nodiscard]] const Phone* find_phone(const std::vector<Phone>& phones, std::string_view phone_id);
[[nodiscard]] Phone* find_phone(std::vector<Phone>& phones, std::string_view phone_id);

// Registry changes in memory, each noted for the next write with its undo (see above).
// Sets bt_name and bt_bonded. False for an unknown id or when both are equal already
// (none equals none); true when changed.
[[nodiscard]] bool set_phone_bluetooth(PhoneStore& store, std::string_view phone_id, std::string bt_name,
                                       std::optional<bool> bonded);
// Sets bt_tells_link, never back to false. False for an unknown id or when it is set
// already; true when changed.
[[nodiscard]] bool set_phone_tells_link(PhoneStore& store, std::string_view phone_id);
// Sets last_seen. False for an unknown id or an equal time; true when changed.
bool set_phone_last_seen(PhoneStore& store, std::string_view phone_id, std::uint64_t unix_seconds);

// Asks the registry's saver for a write of every change noted so far. Never under `state`.
void save_registry_soon(Server& server);

// How often a phone's own Bluetooth report may write the registry.
inline constexpr std::chrono::milliseconds bluetooth_save_interval{1'000};

}  // namespace mirevo
