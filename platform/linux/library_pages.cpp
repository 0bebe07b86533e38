#include "platform/library_pages.hpp"

#include <sys/mman.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>

namespace mirevo::platform {
namespace {

struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    bool writable = false;
    std::string_view path;
};

// "start-end perms offset dev inode   path"; none for a line of another form.
bool parse_mapping(std::string_view line, Mapping& out) {
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) return false;
    if (std::from_chars(line.data(), line.data() + dash, out.start, 16).ec != std::errc{}) return false;
    if (std::from_chars(line.data() + dash + 1, line.data() + space, out.end, 16).ec != std::errc{}) return false;
    if (line.size() < space + 5) return false;
    out.writable = line[space + 2] == 'w';
    // The path is the sixth field; it may hold spaces, so it is the rest of the line.
    std::size_t at = space;
    for (int field = 0; field < 4; ++field) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) return false;
        at = line.find(' ', at);
        if (at == std::string_view::npos) return false;
    }
    at = line.find_first_not_of(' ', at);
    out.path = at == std::string_view::npos ? std::string_view() : line.substr(at);
    return true;
}

std::string_view base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::size_t page_out_library(std::string_view file_name) {
    if (file_name.empty()) return 0;
    std::ifstream maps("/proc/self/maps");
    std::size_t advised = 0;
    std::string line;
    while (std::getline(maps, line)) {
        Mapping mapping;
        if (!parse_mapping(line, mapping) || mapping.writable || mapping.end <= mapping.start) continue;
        // Only files: "[heap]", "[stack]" and the like are not, nor is a deleted file.
        if (!mapping.path.starts_with('/') || mapping.path.ends_with(" (deleted)")) continue;
        if (!base_name(mapping.path).starts_with(file_name)) continue;
        const std::size_t length = mapping.end - mapping.start;
        if (::madvise(reinterpret_cast<void*>(mapping.start), length, MADV_PAGEOUT) == 0) advised += length;
    }
    return advised;
}

}  // namespace mirevo::platform
