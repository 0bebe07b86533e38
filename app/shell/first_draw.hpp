#pragma once
// What a page's first draw needs, served inside the page itself: the answers of the commands
// that the page asks first (its view and the text table of the current language), so that
// the first draw runs as soon as the scripts have, with no round trip to the program.
//
// The answers go into the document as data, never as markup or script: one element
// <script type="application/json" id="mv-first"> that the engine does not run (the policy's
// script hashes need not cover it), with every '<', '>' and '&' of the JSON text written as
// a \u escape, so that no text in the answers (a phone's name, say) can end the element or
// start markup. The page reads it with JSON.parse and removes it.
//
// Threads: the event-loop thread (first_answers calls the dispatcher's loop commands).
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands/command_call.hpp"

namespace mirevo {

inline constexpr std::string_view first_data_element_id = "mv-first";

// The commands that a page asks for first, by page path; none for other paths.
[[nodiscard]] std::span<const std::string_view> first_commands(std::string_view page_path) noexcept;

// The data element for these answers (command name, answer as JSON text); the answers that
// failed are left out, and the page asks for those itself.
[[nodiscard]] std::string first_data_element(std::span<const std::pair<std::string_view, CommandReply>> answers);

// The page with the element put in before its first script (or before </head>, or at the
// start when it has neither), so that it is there when any script runs.
[[nodiscard]] std::string with_first_data(std::string page, std::string_view element);

// The page's first answers from the dispatcher, as the page would get them from its window:
// the commands that answer at once only (a command answered later is left to the page).
[[nodiscard]] std::string first_data_for(const std::function<bool(CommandCall&)>& dispatch,
                                         std::string_view page_path, std::string_view window);

}  // namespace mirevo
