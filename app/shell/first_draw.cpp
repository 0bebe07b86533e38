/*
 * Builds the data element that lets a page draw without first asking the program. first_data_for
 * runs the page's first commands through the dispatcher and keeps the answers that are there when
 * the dispatch returns. first_data_element then writes them as one JSON object, and
 * with_first_data puts that element into the page's text.
 */
#include "app/shell/first_draw.hpp"

#include <array>
#include <memory>
#include <vector>

#include "app/shell/bridge.hpp"

namespace mirevo {
namespace {

constexpr std::array<std::string_view, 2> page_first_commands{"get_view", "get_strings"};

void append_escaped(std::string& out, std::string_view json) {
    for (const char c : json) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
}

}  // namespace

std::span<const std::string_view> first_commands(std::string_view page_path) noexcept {
    if (page_path == "/index.html" || page_path == "/flyout.html") return page_first_commands;
    return {};
}

std::string first_data_element(std::span<const std::pair<std::string_view, CommandReply>> answers) {
    std::string out = "<script type=\"application/json\" id=\"";
    out += first_data_element_id;
    out += "\">{";
    bool first = true;
    for (const auto& [command, answer] : answers) {
        // Skipped before the comma is written, so a failed first answer leaves no stray comma.
        if (!answer) continue;
        if (!first) out += ',';
        first = false;
        // The command names are the program's own: plain ASCII without quotes.
        out += '"';
        out += command;
        out += "\":";
        append_escaped(out, reply_json_text(answer));
    }
    out += "}</script>\n";
    return out;
}

std::string with_first_data(std::string page, std::string_view element) {
    std::size_t at = page.find("<script");
    if (at == std::string::npos) at = page.find("</head>");
    if (at == std::string::npos) at = 0;
    page.insert(at, element);
    return page;
}

std::string first_data_for(const std::function<bool(CommandCall&)>& dispatch, std::string_view page_path,
                           std::string_view window) {
    std::vector<std::pair<std::string_view, CommandReply>> answers;
    for (const std::string_view command : first_commands(page_path)) {
        // Shared with the slot, so that an answer given after this function has returned still has
        // somewhere to go.
        auto answer = std::make_shared<std::optional<CommandReply>>();
        CommandCall call{std::string(command), nlohmann::json::object(), std::string(window),
                         ReplySlot([answer](CommandReply reply) { *answer = std::move(reply); })};
        if (!dispatch_call(dispatch, call)) continue;
        // A command that answers later (or never) is the page's to ask; its late answer goes
        // to the slot's copy, which nobody reads.
        if (*answer) answers.emplace_back(command, std::move(**answer));
    }
    return first_data_element(answers);
}

}  // namespace mirevo
