#include "core/server/discovery.hpp"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/frame/message.hpp"
#include "core/server/server.hpp"

namespace mirevo {
namespace {

constexpr std::string_view probe_magic = "MVDISCOVER3";
constexpr int protocol_version = 3;

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The first `count` characters of valid UTF-8 text.
std::string first_chars(std::string text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation(text[i])) continue;
        if (seen == count) {
            text.resize(i);
            break;
        }
        ++seen;
    }
    return text;
}

// Drops the last whole character (1 to 4 bytes) of valid UTF-8 text.
void drop_last_char(std::string& text) {
    while (!text.empty() && is_continuation(text.back())) text.pop_back();
    if (!text.empty()) text.pop_back();
}

std::string compact(const nlohmann::json& reply) {
    // The name is valid UTF-8 by now; replacing stays as a guard against a throw.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool is_discovery_probe(std::span<const std::uint8_t> datagram) noexcept {
    return datagram.size() == discovery_probe_size &&
           std::equal(probe_magic.begin(), probe_magic.end(), datagram.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

std::string build_discovery_reply(const Server& server) {
    bool pair = false;
    {
        auto state = server.state.lock();
        pair = state->window.is_open_at(server.clock->steady_now());
    }

    // nlohmann's object keeps its keys sorted by bytes, which is the order the phone expects.
    nlohmann::json reply = nlohmann::json::object();
    reply["app"] = "mirevo";
    reply["v"] = protocol_version;
    reply["kind"] = server.config.kind;
    reply["id"] = server.host_id;
    // The port the listener holds (the configured one, unless that was 0).
    const std::uint16_t bound = server.tcp_bound_port.load();
    reply["port"] = bound != 0 ? bound : server.config.tcp_port;
    reply["pair"] = pair;
    if (!pair) return compact(reply);

    // The PC name may come from a settings file: made valid UTF-8 first, so that it is
    // cut only between whole characters.
    std::string name;
    {
        const std::string stored = *server.pc_name.read();
        name = replace_invalid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()));
    }
    name = first_chars(std::move(name), discovery_name_max_chars);

    // The longest start of the name, in whole characters, that keeps the reply under the
    // limit: as if the last character were dropped until it fits, but worked out from
    // each character's escaped width (escaping is per character), so that a probe costs
    // a few serialisations rather than one per character dropped.
    reply["name"] = "";
    std::size_t size = compact(reply).size();
    std::size_t kept = 0;
    for (std::size_t at = 0; at < name.size();) {
        std::size_t next = at + 1;
        while (next < name.size() && is_continuation(name[next])) ++next;
        const std::size_t width = compact(nlohmann::json(name.substr(at, next - at))).size() - 2;
        if (size + width >= discovery_reply_limit) break;
        size += width;
        kept = next;
        at = next;
    }
    name.resize(kept);

    reply["name"] = name;
    std::string text = compact(reply);
    while (text.size() >= discovery_reply_limit && !name.empty()) {
        drop_last_char(name);  // not reached while the widths add up; kept as the rule itself
        reply["name"] = name;
        text = compact(reply);
    }
    if (text.size() >= discovery_reply_limit) {
        reply.erase("name");
        text = compact(reply);
    }
    return text;
}

}  // namespace mirevo
