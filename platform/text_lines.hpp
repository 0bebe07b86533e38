#pragma once
// Splitting small text files (key files, desktop entries) into lines.
#include <string_view>
#include <vector>

namespace mirevo::platform {

// The text's lines, without their "\n" or "\r\n"; a last line without an end counts too.
inline std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace mirevo::platform
