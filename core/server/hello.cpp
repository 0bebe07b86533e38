/*
 * Turns a hello payload into a checked PhoneHello and builds the JSON texts the host answers with.
 * read_hello settles the JSON form, then the version, then the id, and refuses at the first that
 * fails; the fields after these never cause a refusal but fall back to a default, an empty text or
 * false. The functions keep no state between calls.
 */
#include "core/server/hello.hpp"

#include <nlohmann/json.hpp>

#include "core/crypto/digest.hpp"
#include "core/frame/message.hpp"

namespace mirevo {
namespace {

// Limits of the hello's texts, in characters after cleaning.
constexpr std::size_t id_chars = 32;
constexpr std::size_t name_chars = 64;
constexpr std::size_t model_chars = 64;
constexpr std::size_t os_chars = 16;
constexpr std::size_t app_chars = 32;
constexpr std::size_t aid_chars = 64;

// A missing key, the text "true" and the number 1 all give false. The type is tested first because
// get<bool>() throws on a value of another type.
bool is_true(const nlohmann::json& hello, const char* key) {
    const auto found = hello.find(key);
    return found != hello.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

std::expected<PhoneHello, std::string> read_hello(std::span<const std::uint8_t> payload) {
    auto parsed = parse_message(payload);
    if (!parsed) return std::unexpected(parsed.error());
    const nlohmann::json& hello = *parsed;

    if (!hello.is_object() || hello.empty()) return std::unexpected("version_phone_older");
    const auto version = hello.find("v");
    // Only an integer written without fraction or exponent is stored as unsigned.
    if (version == hello.end() || !version->is_number_unsigned()) return std::unexpected("version_phone_older");
    const auto v = version->get<std::uint64_t>();
    if (v < link_protocol_version) return std::unexpected("version_phone_older");
    if (v > link_protocol_version) return std::unexpected("version_phone_newer");

    PhoneHello out;
    out.id = read_text_field(hello, "id", id_chars);
    // The same constant cuts the text and sets the required length: 31 digits are refused, while
    // 40 hex digits are cut to their first 32 and accepted.
    if (!is_lower_hex(out.id, id_chars)) return std::unexpected("protocol");
    out.name = phone_name_or_default(read_text_field(hello, "name", name_chars));
    out.model = read_text_field(hello, "model", model_chars);
    out.details.os = read_ident_field(hello, "os", os_chars);
    out.details.app = read_ident_field(hello, "app", app_chars);
    out.details.aid = read_ident_field(hello, "aid", aid_chars);
    const auto mirror = hello.find("preset_mirror");
    // The string test must come before get<std::string>(), which throws on any other JSON type.
    out.details.preset_mirror =
        mirror != hello.end() && mirror->is_string() && mirror->get<std::string>() == "preset_mirror_v1";
    out.details.motion = is_true(hello, "motion");
    out.auto_idle = is_true(hello, "auto_idle");
    return out;
}

std::string host_hello_payload(std::string_view nonce, std::string_view host_id, bool auto_idle) {
    // nlohmann's objects keep their keys sorted, which is the order the phone expects.
    nlohmann::json reply = {{"host", host_id}, {"nonce", nonce}, {"v", link_protocol_version}};
    // Added last, yet it comes out first in the text, because the object sorts its keys.
    if (auto_idle) reply["auto_idle"] = true;
    return reply.dump();
}

std::string handshake_refusal_payload(std::string_view reason) {
    // Matches both version_phone_older and version_phone_newer, so the phone learns the supported
    // range but not which side is behind.
    if (reason.starts_with("version")) {
        return nlohmann::json{{"error", "version"}, {"max", link_protocol_version}, {"min", link_protocol_version}}
            .dump();
    }
    if (reason == "pairing_limit") return error_payload("pairing_closed");
    return error_payload(reason);
}

std::string error_payload(std::string_view reason) { return nlohmann::json{{"error", reason}}.dump(); }

}  // namespace mirevo
