#include "app/commands/command_call.hpp"

#include <utility>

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

std::string reply_json_text(const CommandReply& reply) {
    constexpr auto replace = nlohmann::ordered_json::error_handler_t::replace;
    if (reply) return reply->dump(-1, ' ', false, replace);
    return nlohmann::ordered_json(reply.error()).dump(-1, ' ', false, replace);
}

}  // namespace mirevo
