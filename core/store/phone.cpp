/*
 * Converts the phone list to compact JSON and back, and hands a phone's token to the handshake's
 * MAC check. Reading parses the text into a node tree, matches the nodes to a table of fields and
 * then converts them one by one; the first failure ends the whole read, so a caller gets a full
 * list or an error. Reader and writer are tied only by field names and order, so a new field has
 * to be added to the table, the reader and the writer together.
 */
#include "core/store/phone.hpp"

#include <array>

#include "core/crypto/transcripts.hpp"
#include "core/store/record_json.hpp"

namespace mirevo {
namespace {

using record_json::Field;
using record_json::Node;

// Field order is the array form's order; the last three have defaults.
constexpr std::array<Field, 9> phone_fields{{
    {"id", true},
    {"name", true},
    {"model", true},
    {"token", true},
    {"paired_at", true},
    {"last_seen", true},
    {"bt_name", false},
    {"bt_bonded", false},
    {"bt_tells_link", false},
}};
// The outer record has one required field, so its array form is a one-element array holding the
// list.
constexpr std::array<Field, 1> phones_file_fields{{{"phones", true}}};

// The numbers used on `f` are positions in `phone_fields`, so reordering that table means changing
// them here too. The pointers in `f` refer into `node`; the readers return copies, so the phone
// outlives the tree.
std::expected<Phone, std::string> read_phone(const Node& node) {
    const auto fields = record_json::record_fields(node, phone_fields, "struct Phone");
    if (!fields) return std::unexpected(fields.error());
    const auto& f = *fields;
    Phone phone;
    std::string* texts[] = {&phone.id, &phone.name, &phone.model, &phone.token};
    for (std::size_t i = 0; i < 4; ++i) {
        auto text = record_json::read_string(*f[i], phone_fields[i].name);
        if (!text) return std::unexpected(text.error());
        *texts[i] = std::move(*text);
    }
    // The two times sit at positions 4 and 5, right after the four texts, hence the offset.
    std::uint64_t* times[] = {&phone.paired_at, &phone.last_seen};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto value = record_json::read_u64(*f[4 + i], phone_fields[4 + i].name);
        if (!value) return std::unexpected(value.error());
        *times[i] = *value;
    }
    // A null pointer means the field was left out and the default stays. A JSON null is a node of
    // its own and is refused here by read_string.
    if (f[6] != nullptr) {
        auto text = record_json::read_string(*f[6], "bt_name");
        if (!text) return std::unexpected(text.error());
        phone.bt_name = std::move(*text);
    }
    // The writer puts null for "not reported", so null must be accepted here and leaves the
    // optional empty.
    if (f[7] != nullptr && f[7]->type != Node::Type::null) {
        const auto bonded = record_json::read_bool(*f[7], "bt_bonded");
        if (!bonded) return std::unexpected(bonded.error());
        phone.bt_bonded = *bonded;
    }
    if (f[8] != nullptr) {
        const auto tells = record_json::read_bool(*f[8], "bt_tells_link");
        if (!tells) return std::unexpected(tells.error());
        phone.bt_tells_link = *tells;
    }
    return phone;
}

// Writes all nine members, defaulted ones too, so the output doesn't depend on which values were
// set.
void append_phone(std::string& out, const Phone& phone) {
    out += "{\"id\":";
    record_json::append_string(out, phone.id);
    out += ",\"name\":";
    record_json::append_string(out, phone.name);
    out += ",\"model\":";
    record_json::append_string(out, phone.model);
    out += ",\"token\":";
    record_json::append_string(out, phone.token);
    out += ",\"paired_at\":" + std::to_string(phone.paired_at);
    out += ",\"last_seen\":" + std::to_string(phone.last_seen);
    out += ",\"bt_name\":";
    record_json::append_string(out, phone.bt_name);
    out += ",\"bt_bonded\":";
    out += !phone.bt_bonded ? "null" : (*phone.bt_bonded ? "true" : "false");
    out += ",\"bt_tells_link\":";
    out += phone.bt_tells_link ? "true" : "false";
    out += '}';
}

}  // namespace

std::vector<Phone> clone_phones(const std::vector<Phone>& phones) { return phones; }

std::string serialize_phones(const std::vector<Phone>& phones) {
    std::string out = "{\"phones\":[";
    for (std::size_t i = 0; i < phones.size(); ++i) {
        if (i > 0) out += ',';
        append_phone(out, phones[i]);
    }
    out += "]}";
    return out;
}

std::expected<std::vector<Phone>, std::string> deserialize_phones(std::string_view json) {
    const auto root = record_json::parse(json);
    if (!root) return std::unexpected(root.error());
    const auto fields = record_json::record_fields(*root, phones_file_fields, "struct PhonesFile");
    if (!fields) return std::unexpected(fields.error());
    // The field is required, so record_fields has already refused a missing one and the pointer is
    // not null.
    const Node& list = *(*fields)[0];
    if (list.type != Node::Type::array) {
        return std::unexpected("invalid type for field `phones`: expected an array");
    }
    std::vector<Phone> phones;
    phones.reserve(list.items.size());
    for (std::size_t i = 0; i < list.items.size(); ++i) {
        auto phone = read_phone(list.items[i]);
        // The index counts from 0: a second phone without a token gives "phone 1: missing field
        // `token`".
        if (!phone) return std::unexpected("phone " + std::to_string(i) + ": " + phone.error());
        phones.push_back(std::move(*phone));
    }
    return phones;
}

// An unknown phone is passed on as an empty optional instead of being answered here. The view
// borrows the phone's token, so the phone must stay unchanged until the call returns.
bool check_auth_mac(const Phone* phone, std::string_view mac, std::string_view nonce,
                    std::string_view fingerprint_hex, std::string_view phone_id) {
    std::optional<std::string_view> token;
    if (phone != nullptr) token = phone->token;
    return check_auth_mac(token, mac, nonce, fingerprint_hex, phone_id);
}

}  // namespace mirevo
