#pragma once
// One command call as the shell's bridge hands it to the dispatcher, the one answer it
// gets, and the refusal texts of the bridge.
//
// A reply is a JSON value or an error text that the page shows as it comes. Replies keep
// the key order they were built with (the view is written field by field), so they are
// ordered JSON; free-form objects built as nlohmann::json arrive with their keys sorted.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirevo {

using CommandReply = std::expected<nlohmann::ordered_json, std::string>;

// Takes exactly one answer. The sink is called on whichever thread answers (the event-loop
// thread for loop commands, a runtime thread for tasks); the shell's sink posts the reply
// to the page's promise. Move-only.
class ReplySlot {
public:
    using Sink = std::move_only_function<void(CommandReply)>;

    ReplySlot() = default;  // no sink: answers go nowhere
    explicit ReplySlot(Sink sink) : sink_(std::move(sink)) {}
    ReplySlot(ReplySlot&& other) noexcept;
    ReplySlot& operator=(ReplySlot&& other) noexcept;
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;
    // A slot dropped unanswered (a task the runtime discarded at its end) rejects the call
    // with unanswered_call, so that no page waits for ever.
    ~ReplySlot();

    // The first answer goes to the sink; the slot is spent afterwards and ignores more.
    void answer(CommandReply reply);
    // Whether an answer may still come.
    [[nodiscard]] bool open() const noexcept { return static_cast<bool>(sink_); }

private:
    Sink sink_;
};

inline constexpr std::string_view unanswered_call = "The command ended without an answer.";

// What the bridge hands over for one invoke of a page.
struct CommandCall {
    std::string command;                                 // compared byte for byte
    nlohmann::json arguments = nlohmann::json::object();  // the argument names as keys
    std::string window;                                  // "main" or "flyout"
    ReplySlot reply;
};

// The bridge's refusal of a missing or mistyped argument; names the key and the command.
[[nodiscard]] std::string argument_error_text(std::string_view command, std::string_view key);

// A reply as the JSON text that goes to the page: the value, or the error text as a JSON
// string. Compact; text that is not UTF-8 is written with U+FFFD in its place. A value
// written beforehand (below) is its text as it was written.
[[nodiscard]] std::string reply_json_text(const CommandReply& reply);

// A reply written beforehand as JSON text. A large value that is the same on every call (the
// text tables) is written once and then goes to the page as that text, instead of being built
// as JSON and written again on every call. It travels as a binary value of a subtype of its
// own, which no other reply has; reply_json_text and the bridge's envelope write it as the
// text. `text` must be one valid JSON value (the caller writes it with the JSON writer).
[[nodiscard]] nlohmann::ordered_json written_json(std::string_view text);
// The text of a value made by written_json; none for any other value.
[[nodiscard]] std::optional<std::string_view> written_json_text(const nlohmann::ordered_json& value);

}  // namespace mirevo
