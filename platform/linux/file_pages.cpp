#include "platform/file_pages.hpp"

#include <sys/mman.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace mirevo::platform {
namespace {

struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    bool writable = false;
    bool file = false;           // a file's, and not a device's
    bool own_pages = false;      // holds pages of this process's own ("Anonymous:" above 0)
    bool left_alone = false;     // a mapping of I/O memory or raw page frames, or locked
};

// "start-end perms offset dev inode   path": whether `line` is a mapping's first line, read
// into `out`.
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
    const std::string_view path = at == std::string_view::npos ? std::string_view() : line.substr(at);
    // "[heap]", "[stack]" and the like are no file's.
    out.file = path.starts_with('/') && !path.starts_with("/dev/");
    return true;
}

// A field line of the mapping read last: "Anonymous:   12 kB", "VmFlags: rd mr mw me".
void read_field(std::string_view line, Mapping& mapping) {
    if (line.starts_with("Anonymous:")) {
        const auto digits = line.find_first_of("0123456789");
        unsigned long kib = 0;
        if (digits != std::string_view::npos) (void)std::from_chars(line.data() + digits, line.data() + line.size(), kib);
        mapping.own_pages = kib > 0;
    } else if (line.starts_with("VmFlags:")) {
        for (std::size_t at = 8; at + 2 <= line.size(); at += 3) {
            const std::string_view flag = line.substr(at + 1, 2);
            if (flag == "io" || flag == "pf" || flag == "lo") mapping.left_alone = true;
        }
    }
}

}  // namespace

FilePagesGivenBack give_back_file_pages() {
    // Read whole before any advice: advice changes what smaps says.
    std::vector<Mapping> mappings;
    {
        std::ifstream smaps("/proc/self/smaps");
        std::string line;
        while (std::getline(smaps, line)) {
            Mapping mapping;
            if (parse_mapping(line, mapping)) {
                mappings.push_back(mapping);
            } else if (!mappings.empty()) {
                read_field(line, mappings.back());
            }
        }
    }
    FilePagesGivenBack given;
    for (const Mapping& mapping : mappings) {
        if (!mapping.file || mapping.writable || mapping.left_alone || mapping.end <= mapping.start) continue;
        void* at = reinterpret_cast<void*>(mapping.start);
        const std::size_t length = mapping.end - mapping.start;
        // Read-only, so no page of its own comes into it after smaps was read.
        if (!mapping.own_pages) {
            if (::madvise(at, length, MADV_DONTNEED) == 0) given.unmapped += length;
        } else if (::madvise(at, length, MADV_PAGEOUT) == 0) {
            given.paged_out += length;
        }
    }
    return given;
}

}  // namespace mirevo::platform
