#include "app/commands/command_call.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace mirevo {

// A moved-from move_only_function is left unspecified, so the source is emptied by hand.
ReplySlot::ReplySlot(ReplySlot&& other) noexcept : sink_(std::move(other.sink_)) { other.sink_ = nullptr; }

ReplySlot& ReplySlot::operator=(ReplySlot&& other) noexcept {
    if (this != &other) {
        if (sink_) answer(std::unexpected(std::string(unanswered_call)));
        sink_ = std::move(other.sink_);
        other.sink_ = nullptr;
    }
    return *this;
}

ReplySlot::~ReplySlot() {
    if (sink_) answer(std::unexpected(std::string(unanswered_call)));
}

void ReplySlot::answer(CommandReply reply) {
    if (!sink_) return;
    // Spent before the call, so that a sink that answers again finds the slot closed.
    Sink sink = std::exchange(sink_, nullptr);
    sink(std::move(reply));
}

std::string argument_error_text(std::string_view command, std::string_view key) {
    std::string text = "invalid argument \"";
    text += key;
    text += "\" for command \"";
    text += command;
    text += "\": missing or of the wrong type";
    return text;
}

namespace {

// The binary subtype that marks a value written beforehand ("MVjs").
constexpr std::uint64_t written_json_subtype = 0x4d566a73;

}  // namespace

nlohmann::ordered_json written_json(std::string_view text) {
    return nlohmann::ordered_json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), written_json_subtype);
}

std::optional<std::string_view> written_json_text(const nlohmann::ordered_json& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != written_json_subtype) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string reply_json_text(const CommandReply& reply) {
    constexpr auto replace = nlohmann::ordered_json::error_handler_t::replace;
    if (reply) {
        if (const auto written = written_json_text(*reply)) return std::string(*written);
        return reply->dump(-1, ' ', false, replace);
    }
    return nlohmann::ordered_json(reply.error()).dump(-1, ' ', false, replace);
}

}  // namespace mirevo
