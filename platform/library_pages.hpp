#pragma once
// The pages of a shared library that this process has touched count as its memory (its
// PSS, and all of it once no other process maps them) until the kernel needs them back,
// also long after the library's work is done. page_out_library gives them back now: the
// library's code and read-only data, as mapped from its file, are dropped from this
// process, and the next use faults them in again from the page cache or the file. Its
// writable data and the heap stay as they are.
//
// Threads: any; the library stays loaded and may be used again at once (only slower).
#include <cstddef>
#include <string_view>

namespace mirevo::platform {

// For every mapping of this process whose file's name begins with `file_name` (e.g.
// "libwebkit2gtk-4.1.so") and that is not writable. The bytes of the mappings advised; 0
// when none was found or the kernel does not take the advice.
std::size_t page_out_library(std::string_view file_name);

}  // namespace mirevo::platform
