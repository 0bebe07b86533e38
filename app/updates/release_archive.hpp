#pragma once
// Unpacking a release: the tar archive (xz- or gzip-compressed) that the release tarball is,
// read from the open, verified descriptor (never by reopening a path) and written into an
// empty private folder.
//
// The archive holds one top folder with the install tree in it; what is inside that folder is
// what gets written. Only directories and regular files are accepted. Refused, and the whole
// unpacking with them: an absolute name, a ".." or "." component, an empty component, a
// second top folder, links of any kind (symbolic and hard), devices, FIFOs, sockets, a name
// that is not valid UTF-8 or holds a control character, a name written twice, and more than
// `max_entries` entries or `max_bytes` unpacked bytes (counted as the data comes, whatever
// the headers claim). Set-user-ID, set-group-ID, sticky and world-writable bits are dropped;
// the owner keeps read and write (and search on folders), so the tree can be removed.
//
// Every file is written through a descriptor opened inside its folder (O_NOFOLLOW,
// O_EXCL) and synced before it is closed, and every folder is synced at the end, so that
// a tree that was unpacked survives a crash that follows. On an error the folder keeps what
// was written so far: its owner removes it.
//
// Threads: any; blocks on the file system.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace mirevo::updates {

struct ArchiveLimits {
    std::size_t max_entries = 20'000;
    std::uint64_t max_bytes = 2ULL * 1024 * 1024 * 1024;
    // A single name's bytes, and its components.
    std::size_t max_name_bytes = 1024;
    std::size_t max_depth = 32;
};

struct UnpackOptions {
    ArchiveLimits limits{};
    // write(2), unless a test puts a failing one here (a full disk).
    std::function<ssize_t(int fd, const void* data, std::size_t size)> write_for_tests{};
};

struct Unpacked {
    std::string top_folder;
    std::size_t entries = 0;
    std::uint64_t bytes = 0;
};

// Unpacks the archive that `fd` holds (read from offset 0 with pread; the descriptor's own
// offset is left alone) into `into`, an existing empty folder. A short lower-case reason on
// failure, naming the entry where there is one.
[[nodiscard]] std::expected<Unpacked, std::string> unpack_release(int fd, const std::filesystem::path& into,
                                                                  const UnpackOptions& options = {});

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace mirevo::updates
