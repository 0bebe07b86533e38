#pragma once
// The pages of mapped files (libraries' code and read-only data, fonts, caches) that this
// process has touched count as its memory (its PSS, and all of it once no other process maps
// them) until the kernel needs them back, also long after the work that touched them is done:
// the pages that the windows' libraries, fonts and GTK's drawing touched stay this process's
// after the windows are gone. give_back_file_pages gives them back now.
//
// A read-only mapping that holds only the file's own pages is unmapped from this process
// (MADV_DONTNEED): the pages stay in the page cache, so that the next use maps them again at
// once, without a read. A read-only mapping that also holds pages of this process's own (a
// library's relocated data, written at its load and then made read-only) keeps those, which
// hold what the file does not: only its file pages are advised out (MADV_PAGEOUT; the kernel
// keeps its own pages without swap). Writable mappings, devices and shared memory are left
// as they are.
//
// Threads: any. Every mapping stays as it was to read; only its first touches are slower.
#include <cstddef>

namespace mirevo::platform {

struct FilePagesGivenBack {
    std::size_t unmapped = 0;    // bytes of mappings unmapped (their pages kept in the page cache)
    std::size_t paged_out = 0;   // bytes of mappings whose file pages were advised out
};

[[nodiscard]] FilePagesGivenBack give_back_file_pages();

}  // namespace mirevo::platform
