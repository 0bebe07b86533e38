/*
 * Turns the view's records into ordered JSON values. Each writer first builds its value, an object
 * or array where the record is nested, and then hands it to put, through which every key passes.
 * Since put appends, the order of the calls is the order of the keys in the output, and moving a
 * call moves its key. Nothing is kept between calls: the caller owns the object, fills it writer
 * by writer, and json_text makes the finished one into text.
 */
#include "app/commands/view_writers.hpp"

#include "app/network/network_json.hpp"

namespace mirevo {
namespace {

// Keeps an absent string apart from an empty one: no value gives null, "" gives "".
JsonObject optional_string(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    return *value;
}

// Three answers survive: true, false, and null for not known. Testing *value instead of value here
// would merge the last two.
JsonObject optional_bool(std::optional<bool> value) {
    if (!value) return nullptr;
    return *value;
}

// ordered_json appends a new key at the end, which is the field order the writers keep.
void put(JsonObject& object, std::string_view key, JsonObject value) {
    // A default-constructed JsonObject is null, so a caller may start from one. A value that is
    // neither null nor an object is left alone, and the keyed access below then throws.
    if (object.is_null()) object = JsonObject::object();
    // A key written twice keeps its first position and takes the later value.
    object[std::string(key)] = std::move(value);
}

JsonObject phone_row(const PhoneRow& row) {
    JsonObject out = JsonObject::object();
    write_str_field(out, "id", row.id);
    write_str_field(out, "name", row.name);
    write_str_field(out, "model", row.model);
    put(out, "connected", row.connected);
    put(out, "paired_at", row.paired_at);
    put(out, "last_seen", row.last_seen);
    write_str_field(out, "bt_name", row.bt_name);
    write_opt_bool_field(out, "bt_bonded", row.bt_bonded);
    // The list becomes an array of strings; an empty one is written as [], not as null.
    put(out, "bt_carries", JsonObject(row.bt_carries));
    write_opt_bool_field(out, "bt_here", row.bt_here);
    put(out, "bt_tells_link", row.bt_tells_link);
    return out;
}

JsonObject bt_phone_row(const BtPhone& row) {
    JsonObject out = JsonObject::object();
    write_str_field(out, "id", row.id);
    write_str_field(out, "name", row.name);
    put(out, "ambiguous", row.ambiguous);
    put(out, "can_unpair", row.can_unpair);
    // The two are independent of each other: an entry with only le set still carries "classic":
    // null.
    write_opt_string_field(out, "le", row.le);
    write_opt_string_field(out, "classic", row.classic);
    put(out, "connected", row.connected);
    put(out, "input", row.input);
    return out;
}

}  // namespace

// The text is copied into the JSON value, so the view behind it need only last for the call.
void write_str_field(JsonObject& object, std::string_view key, std::string_view value) {
    put(object, key, std::string(value));
}

void write_opt_string_field(JsonObject& object, std::string_view key, const std::optional<std::string>& value) {
    put(object, key, optional_string(value));
}

void write_opt_bool_field(JsonObject& object, std::string_view key, std::optional<bool> value) {
    put(object, key, optional_bool(value));
}

void write_view_phones(JsonObject& object, std::span<const PhoneRow> phones) {
    // Starts as an array and not as a default value, so that no phones gives [] where the reader
    // would otherwise get null.
    JsonObject rows = JsonObject::array();
    for (const PhoneRow& row : phones) rows.push_back(phone_row(row));
    put(object, "phones", std::move(rows));
}

void write_view_bt_phones(JsonObject& object, std::span<const BtPhone> phones) {
    JsonObject rows = JsonObject::array();
    for (const BtPhone& row : phones) rows.push_back(bt_phone_row(row));
    put(object, "bt_phones", std::move(rows));
}

void write_view_sas(JsonObject& object, const std::optional<SasPrompt>& sas) {
    // The key is written even without a prompt, so readers can count on finding it.
    if (!sas) return put(object, "sas", nullptr);
    JsonObject out = JsonObject::object();
    put(out, "request", sas->request);
    write_str_field(out, "name", sas->name);
    write_str_field(out, "model", sas->model);
    write_str_field(out, "code", sas->code);
    put(object, "sas", std::move(out));
}

void write_view_accent(JsonObject& object, const std::optional<Accent>& accent) {
    if (!accent) return put(object, "accent", nullptr);
    JsonObject out = JsonObject::object();
    write_str_field(out, "light", accent->light);
    write_str_field(out, "dark", accent->dark);
    put(object, "accent", std::move(out));
}

void write_view_network(JsonObject& object, const std::optional<Network>& network) {
    // The optional goes on whole; network_json decides how an absent network looks.
    put(object, "network", network_json(network));
}

void write_view_gamepad(JsonObject& object, const std::optional<GamepadState>& gamepad) {
    if (!gamepad) return put(object, "gamepad", nullptr);
    JsonObject out = JsonObject::object();
    put(out, "driver", gamepad->driver);
    put(out, "installable", gamepad->installable);
    put(out, "installing", gamepad->installing);
    // Unlike the three flags above, this may be null inside a gamepad object that is present.
    write_opt_string_field(out, "uinput", gamepad->uinput);
    put(object, "gamepad", std::move(out));
}

void write_view_notice(JsonObject& object, const std::optional<std::string>& kind) {
    write_opt_string_field(object, "notice", kind);
}

void write_view_languages(JsonObject& object, std::span<const LanguageEntry> languages) {
    JsonObject rows = JsonObject::array();
    for (const LanguageEntry& entry : languages) {
        JsonObject out = JsonObject::object();
        write_str_field(out, "code", entry.code);
        write_str_field(out, "name", entry.name);
        rows.push_back(std::move(out));
    }
    put(object, "languages", std::move(rows));
}

// The one record written by position instead of by key: name "Phone A", last seen 1700 and
// connected give ["Phone A",1700,true]. Reordering the elements changes their meaning for the
// reader.
void write_last_connection(JsonObject& object, const std::optional<LastConnection>& last) {
    if (!last) return put(object, "last", nullptr);
    put(object, "last", JsonObject::array({last->name, last->last_seen, last->connected}));
}

std::string json_text(const JsonObject& value) {
    return value.dump(-1, ' ', false, JsonObject::error_handler_t::replace);
}

}  // namespace mirevo
