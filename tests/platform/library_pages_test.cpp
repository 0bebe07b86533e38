// Giving back a library's touched pages: a file mapped as a library maps its code, touched
// page by page, then paged out; what this process holds of it is read back from smaps.
#include "platform/library_pages.hpp"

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

class LibraryPages : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string bytes(mapped_bytes, 'x');
        // Three files: pages that two mappings share are not one mapping's to give back.
        for (const char* name : {"libmirevo-probe.so.1", "libmirevo-probe.so.2", "libother.so.1"}) {
            test::write_bytes(folder.path() / name, bytes);
            // Written out, so that the pages are clean ones that the kernel can drop at once.
            const int fd = ::open((folder.path() / name).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::fsync(fd), 0);
            ::close(fd);
        }
    }
    // Mapped read-only (as a library's code) or writable (as its data), every page touched.
    void* map_touched(const char* name, bool writable) {
        const int fd = ::open((folder.path() / name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        void* at = ::mmap(nullptr, mapped_bytes, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (at == MAP_FAILED) return nullptr;
        volatile char sum = 0;
        for (std::size_t i = 0; i < mapped_bytes; i += 4096) sum = sum + static_cast<const char*>(at)[i];
        mappings.push_back(at);
        return at;
    }
    void TearDown() override {
        for (void* at : mappings) ::munmap(at, mapped_bytes);
    }

    test::TempFolder folder;
    std::vector<void*> mappings;
};

TEST_F(LibraryPages, OnlyTheNamedLibrarysReadOnlyPagesGoBack) {
    void* code = map_touched("libmirevo-probe.so.1", false);
    void* data = map_touched("libmirevo-probe.so.2", true);
    void* other = map_touched("libother.so.1", false);
    ASSERT_NE(code, nullptr);
    ASSERT_NE(data, nullptr);
    ASSERT_NE(other, nullptr);
    const long full = static_cast<long>(mapped_bytes / 1024);
    ASSERT_EQ(resident_kib(code), full);

    EXPECT_EQ(page_out_library("libmirevo-probe.so"), mapped_bytes);
    EXPECT_LT(resident_kib(code), full / 2) << "the library's code stayed";
    EXPECT_EQ(resident_kib(data), full) << "its writable data went";
    EXPECT_EQ(resident_kib(other), full) << "another library's code went";
    // Still there, and read as before.
    EXPECT_EQ(static_cast<const char*>(code)[mapped_bytes - 1], 'x');
}

TEST_F(LibraryPages, NoSuchLibraryAdvisesNothing) {
    EXPECT_EQ(page_out_library("libnot-mapped-here.so"), 0u);
    EXPECT_EQ(page_out_library(""), 0u);
}

}  // namespace
}  // namespace mirevo::platform
