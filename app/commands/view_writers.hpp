#pragma once
// The view's records and the writers that put them into JSON, field by field: keys in the
// declared order (not sorted), every key always written, an absent value as null. The
// connection check and the update status reuse the writers of their fields.
//
// Pure; any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/network/adapters.hpp"
#include "app/state/app.hpp"
#include "app/state/bt_phone.hpp"

namespace mirevo {

// One phone of the registry as the windows show it; the token never gets here.
struct PhoneRow {
    std::string id;
    std::string name;
    std::string model;
    bool connected = false;  // has a live session
    std::uint64_t paired_at = 0;
    std::uint64_t last_seen = 0;  // 0: never seen
    std::string bt_name;          // may be empty
    std::optional<bool> bt_bonded;
    std::vector<std::string> bt_carries;  // what its Bluetooth link carries; empty unless connected
    std::optional<bool> bt_here;          // the Bluetooth match; none while it cannot be told
    bool bt_tells_link = false;
    bool operator==(const PhoneRow&) const = default;
};

// The system's accent colours, "#rrggbb" in lower case.
struct Accent {
    std::string light;
    std::string dark;
    bool operator==(const Accent&) const = default;
};

struct GamepadState {
    bool driver = false;       // the virtual-gamepad driver answers its probe
    bool installable = false;  // this installation may install the driver
    bool installing = false;   // a driver change runs
    // Where the pad is a uinput device and needs no driver: the device node's state,
    // "ready", "missing" (no node: the module is not loaded) or "denied" (this user may
    // not write it); none where the pad needs a driver.
    std::optional<std::string> uinput;
    bool operator==(const GamepadState&) const = default;
};

struct LanguageEntry {
    std::string code;
    std::string name;  // the language's own name for itself
    bool operator==(const LanguageEntry&) const = default;
};

// The most recently seen phone, for the connection check's "last".
struct LastConnection {
    std::string name;
    std::uint64_t last_seen = 0;
    bool connected = false;
    bool operator==(const LastConnection&) const = default;
};

using JsonObject = nlohmann::ordered_json;

// Each appends one key with its value to `object` (made an object when it is null).
void write_str_field(JsonObject& object, std::string_view key, std::string_view value);
void write_opt_string_field(JsonObject& object, std::string_view key, const std::optional<std::string>& value);
void write_opt_bool_field(JsonObject& object, std::string_view key, std::optional<bool> value);
// "phones": [PhoneRow...], keys id, name, model, connected, paired_at, last_seen, bt_name,
// bt_bonded, bt_carries, bt_here, bt_tells_link.
void write_view_phones(JsonObject& object, std::span<const PhoneRow> phones);
// "bt_phones": [BtPhone...], keys id, name, ambiguous, can_unpair, le, classic, connected, input.
void write_view_bt_phones(JsonObject& object, std::span<const BtPhone> phones);
// "sas": {request, name, model, code} or null.
void write_view_sas(JsonObject& object, const std::optional<SasPrompt>& sas);
// "accent": {light, dark} or null.
void write_view_accent(JsonObject& object, const std::optional<Accent>& accent);
// "network": {profile, medium, adapter} or null.
void write_view_network(JsonObject& object, const std::optional<Network>& network);
// "gamepad": {driver, installable, installing} or null.
void write_view_gamepad(JsonObject& object, const std::optional<GamepadState>& gamepad);
// "notice": the notice kind or null.
void write_view_notice(JsonObject& object, const std::optional<std::string>& kind);
// "languages": [{code, name}...].
void write_view_languages(JsonObject& object, std::span<const LanguageEntry> languages);
// "last": [name, last_seen, connected] or null.
void write_last_connection(JsonObject& object, const std::optional<LastConnection>& last);

// The JSON text of a record: compact, with U+FFFD for text that is not UTF-8.
[[nodiscard]] std::string json_text(const JsonObject& value);

}  // namespace mirevo
