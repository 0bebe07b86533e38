/*
 * Builds the log's prefixed tokens and looks reasons up in the header's fixed lists by exact
 * comparison, so a reason in other letter case is neither noticed nor expected.
 */
#include "app/relay/log_lines.hpp"

#include <algorithm>

namespace mirevo {

std::string session_end_line(std::string_view reason) {
    std::string line = "session_end:";
    line += reason;
    return line;
}

std::string refused_line(std::string_view reason) {
    std::string line = "refused:";
    line += reason;
    return line;
}

bool is_noticed_refusal(std::string_view reason) noexcept {
    return std::find(noticed_refusals.begin(), noticed_refusals.end(), reason) != noticed_refusals.end();
}

bool is_expected_session_end(std::string_view reason) noexcept {
    return std::find(expected_session_ends.begin(), expected_session_ends.end(), reason) != expected_session_ends.end();
}

}  // namespace mirevo
