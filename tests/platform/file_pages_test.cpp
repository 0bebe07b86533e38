// Giving back the pages of mapped files: files mapped as a library maps its code and its data,
// every page touched, then given back; what this process holds of each is read back from
// smaps, what the page cache holds from mincore, and every byte is read again.
#include "platform/file_pages.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_folder.hpp"

namespace mirevo::platform {
namespace {

constexpr std::size_t mapped_bytes = 4 * 1024 * 1024;
constexpr std::size_t page = 4096;

// The resident kilobytes of the mapping that starts at `start`.
long resident_kib(const void* start) {
    std::ifstream smaps("/proc/self/smaps");
    std::ostringstream prefix;
    prefix << std::hex << reinterpret_cast<std::uintptr_t>(start) << '-';
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        // A mapping's line begins with its address in lower-case hex; its fields with a name.
        const bool mapping_line = !line.empty() && ((line[0] >= '0' && line[0] <= '9') || (line[0] >= 'a' && line[0] <= 'f'));
        if (mapping_line) {
            inside = line.starts_with(prefix.str());
        } else if (inside && line.starts_with("Rss:")) {
            return std::stol(line.substr(4));
        }
    }
    return -1;
}

// How many of the mapping's pages the page cache (or this process) holds.
std::size_t cached_pages(void* start) {
    std::vector<unsigned char> in(mapped_bytes / page);
    if (::mincore(start, mapped_bytes, in.data()) != 0) return 0;
    std::size_t count = 0;
    for (unsigned char bit : in) count += bit & 1;
    return count;
}

enum class Kind {
    Code,          // read-only, only the file's pages
    Data,          // writable, pages written
    RelocatedData, // written, then made read-only, as a library's relocated data
    Anonymous,     // no file's
};

class FilePages : public ::testing::Test {
protected:
    void* map_touched(Kind kind) {
        void* at = nullptr;
        if (kind == Kind::Anonymous) {
            at = ::mmap(nullptr, mapped_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        } else {
            const auto path = folder.path() / ("libprobe-" + std::to_string(mappings.size()) + ".so");
            test::write_bytes(path, std::string(mapped_bytes, 'x'));
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return nullptr;
            // Written out, so that the pages are clean ones.
            (void)::fsync(fd);
            const int protection = kind == Kind::Code ? PROT_READ : PROT_READ | PROT_WRITE;
            at = ::mmap(nullptr, mapped_bytes, protection, MAP_PRIVATE, fd, 0);
            ::close(fd);
        }
        if (at == MAP_FAILED) return nullptr;
        mappings.push_back(at);
        auto* bytes = static_cast<char*>(at);
        volatile char sum = 0;
        for (std::size_t i = 0; i < mapped_bytes; i += page) sum = sum + bytes[i];
        if (kind != Kind::Code) {
            // Every other page written: the process's own, and a file page between each.
            for (std::size_t i = 0; i < mapped_bytes; i += 2 * page) bytes[i] = 'y';
        }
        if (kind == Kind::RelocatedData && ::mprotect(at, mapped_bytes, PROT_READ) != 0) return nullptr;
        return at;
    }
    void TearDown() override {
        for (void* at : mappings) ::munmap(at, mapped_bytes);
    }

    test::TempFolder folder;
    std::vector<void*> mappings;
};

// Every byte as it was: 'y' where written, the file's 'x' elsewhere.
bool reads_as_before(const void* at, bool written, char file_byte = 'x') {
    const auto* bytes = static_cast<const char*>(at);
    for (std::size_t i = 0; i < mapped_bytes; i += page) {
        const char expected = written && (i / page) % 2 == 0 ? 'y' : file_byte;
        if (bytes[i] != expected || bytes[i + page - 1] != file_byte) return false;
    }
    return true;
}

TEST_F(FilePages, ReadOnlyFilePagesGoBackAndWhatTheProcessWroteStays) {
    void* code = map_touched(Kind::Code);
    void* data = map_touched(Kind::Data);
    void* relocated = map_touched(Kind::RelocatedData);
    void* anonymous = map_touched(Kind::Anonymous);
    ASSERT_NE(code, nullptr);
    ASSERT_NE(data, nullptr);
    ASSERT_NE(relocated, nullptr);
    ASSERT_NE(anonymous, nullptr);
    const long full = static_cast<long>(mapped_bytes / 1024);
    ASSERT_EQ(resident_kib(code), full);
    const long data_before = resident_kib(data);
    const long anonymous_before = resident_kib(anonymous);

    const FilePagesGivenBack given = give_back_file_pages();
    EXPECT_GE(given.unmapped, mapped_bytes);
    EXPECT_GE(given.paged_out, mapped_bytes);

    // The code is no longer this process's, yet still in the page cache for its next use.
    EXPECT_EQ(resident_kib(code), 0) << "the code stayed mapped";
    EXPECT_EQ(cached_pages(code), mapped_bytes / page) << "the code left the page cache";
    EXPECT_TRUE(reads_as_before(code, false));
    // What the process wrote is kept: in the writable data, the relocated data made read-only,
    // and memory of no file.
    EXPECT_EQ(resident_kib(data), data_before);
    EXPECT_GE(resident_kib(relocated), full / 2);
    EXPECT_EQ(resident_kib(anonymous), anonymous_before);
    EXPECT_TRUE(reads_as_before(data, true));
    EXPECT_TRUE(reads_as_before(relocated, true));
    EXPECT_TRUE(reads_as_before(anonymous, true, '\0'));
}

}  // namespace
}  // namespace mirevo::platform
