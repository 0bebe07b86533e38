#pragma once
// Tar archives made in memory with libarchive's writer, for the tests of unpacking a
// release: any entry kind (links, devices, FIFOs), any name bytes, any mode, xz, gzip or
// no compression.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

namespace mirevo::test {

struct TarEntry {
    std::string name;
    unsigned type = AE_IFREG;
    unsigned perm = 0644;
    std::string data{};
    std::string symlink{};   // the target of a symbolic link
    std::string hardlink{};  // the name a hard link repeats
};

enum class TarFilter { xz, gzip, none };

inline la_ssize_t append_to_string(archive*, void* client, const void* data, size_t size) {
    static_cast<std::string*>(client)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

// The archive's bytes; empty when libarchive refused an entry.
inline std::string make_tar(const std::vector<TarEntry>& entries, TarFilter filter = TarFilter::xz) {
    std::string out;
    archive* writer = archive_write_new();
    // ustar keeps a name's bytes as they are (pax would convert them to UTF-8).
    archive_write_set_format_ustar(writer);
    if (filter == TarFilter::xz) archive_write_add_filter_xz(writer);
    if (filter == TarFilter::gzip) archive_write_add_filter_gzip(writer);
    archive_write_set_bytes_in_last_block(writer, 1);
    bool ok = archive_write_open(writer, &out, nullptr, append_to_string, nullptr) == ARCHIVE_OK;
    for (const TarEntry& e : entries) {
        if (!ok) break;
        archive_entry* entry = archive_entry_new();
        archive_entry_copy_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        archive_entry_set_mtime(entry, 1'700'000'000, 0);
        if (!e.symlink.empty()) archive_entry_copy_symlink(entry, e.symlink.c_str());
        if (!e.hardlink.empty()) archive_entry_copy_hardlink(entry, e.hardlink.c_str());
        if (e.type == AE_IFCHR || e.type == AE_IFBLK) archive_entry_set_rdev(entry, makedev(1, 3));
        archive_entry_set_size(entry, e.type == AE_IFREG && e.hardlink.empty() ? static_cast<la_int64_t>(e.data.size()) : 0);
        ok = archive_write_header(writer, entry) == ARCHIVE_OK;
        if (ok && !e.data.empty()) {
            ok = archive_write_data(writer, e.data.data(), e.data.size()) == static_cast<la_ssize_t>(e.data.size());
        }
        archive_entry_free(entry);
    }
    ok = archive_write_close(writer) == ARCHIVE_OK && ok;
    archive_write_free(writer);
    return ok ? out : std::string();
}

}  // namespace mirevo::test
