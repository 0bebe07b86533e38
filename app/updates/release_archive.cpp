/*
 * Unpacks a release archive into an existing folder and refuses anything but plain files and
 * folders under a single top folder. unpack_release opens the target, lets libarchive pull the
 * data through read_source and hands each header to an Unpacker. That checks the name, kind and
 * limits, then writes the entry relative to folder descriptors instead of full paths. Folder modes
 * are collected on the way and set by finish, which has to run after the last entry. The first
 * error ends the whole run.
 */
#include "app/updates/release_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace mirevo::updates {
namespace {

using platform::os_error_text;
using platform::UniqueFd;

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The release read through pread from its start, so the verified descriptor's offset is
// never moved.
struct Source {
    int fd = -1;
    off_t at = 0;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(128 * 1024);
};

// libarchive calls this whenever it needs more input. A return of 0 marks the end of the file, and
// -1 an error whose text was set on `a`. The block handed out is `buffer` itself, so its content
// holds only until the next call.
la_ssize_t read_source(archive* a, void* data, const void** block) {
    auto* source = static_cast<Source*>(data);
    for (;;) {
        const ssize_t got = ::pread(source->fd, source->buffer.data(), source->buffer.size(), source->at);
        if (got < 0) {
            if (errno == EINTR) continue;
            archive_set_error(a, errno, "the release cannot be read");
            return -1;
        }
        source->at += got;
        *block = source->buffer.data();
        return got;
    }
}

std::unexpected<std::string> refuse(std::string_view what, std::string_view name) {
    return std::unexpected(std::string(what) + ": \"" + std::string(name) + "\"");
}

// An entry's name split into its components; a folder's name may end in "/".
std::expected<std::vector<std::string>, std::string> components(std::string_view name, const ArchiveLimits& limits) {
    if (name.empty()) return std::unexpected("an entry without a name");
    if (name.size() > limits.max_name_bytes) {
        return std::unexpected("a name longer than " + std::to_string(limits.max_name_bytes) + " bytes");
    }
    // Checked first, so that the refusals below may quote the name.
    if (!is_valid_utf8(name)) return std::unexpected("a name that is not UTF-8");
    if (std::ranges::any_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return std::unexpected("a name with a control character");
    }
    if (name.front() == '/') return refuse("an absolute name", name);
    std::string_view rest = name;
    // "app/bin/" loses its last slash and gives "app" and "bin". "app//" still ends in one slash
    // after this, and because the loop also runs at the very end of `rest`, the empty part there
    // is found and refused.
    if (rest.ends_with('/')) rest.remove_suffix(1);
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= rest.size()) {
        const std::size_t end = std::min(rest.find('/', at), rest.size());
        const std::string_view part = rest.substr(at, end - at);
        if (part.empty()) return refuse("an empty name component", name);
        if (part == "." || part == "..") return refuse("a dot component", name);
        parts.emplace_back(part);
        at = end + 1;
    }
    if (parts.size() > limits.max_depth) return refuse("a name nested too deep", name);
    return parts;
}

// The one kind of entry refused, or none for a folder or a regular file.
std::optional<std::string_view> refused_kind(archive_entry* entry) {
    // Asked first because libarchive keeps a hard link's target apart from the file type, so such
    // an entry could otherwise pass as a regular file.
    if (archive_entry_hardlink(entry) != nullptr) return "a hard link";
    switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
        case AE_IFREG: return std::nullopt;
        case AE_IFLNK: return "a symbolic link";
        case AE_IFCHR:
        case AE_IFBLK: return "a device";
        case AE_IFIFO: return "a FIFO";
        case AE_IFSOCK: return "a socket";
        default: return "an entry of an unknown kind";
    }
}

std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (!out.empty()) out += '/';
        out += parts[i];
    }
    return out;
}

// Writes the entries of one archive below `root`, a descriptor it borrows and does not close;
// `options` is kept by reference and must outlive it. Call entry for each header in archive order,
// then finish once. After an error the object must not be used further, since the byte budget in
// write_file counts on that.
class Unpacker {
public:
    Unpacker(int root, const UnpackOptions& options) : root_(root), options_(options) {}

    std::expected<void, std::string> entry(archive* a, archive_entry* header) {
        if (++unpacked_.entries > options_.limits.max_entries) {
            return std::unexpected("more than " + std::to_string(options_.limits.max_entries) + " entries");
        }
        const char* raw_name = archive_entry_pathname(header);
        const std::string_view name = raw_name == nullptr ? std::string_view() : raw_name;
        auto parts = components(name, options_.limits);
        if (!parts) return std::unexpected(parts.error());
        if (const auto kind = refused_kind(header)) return refuse(*kind, name);
        const bool folder = archive_entry_filetype(header) == AE_IFDIR;

        if (unpacked_.top_folder.empty()) {
            unpacked_.top_folder = parts->front();
        } else if (parts->front() != unpacked_.top_folder) {
            return refuse("a second top folder", name);
        }
        // The top folder is not created: its name is only recorded and its contents land directly
        // in the root, so "app/bin/tool" is written as "bin/tool". Its own entry may be absent or
        // repeated, and its mode is ignored.
        if (parts->size() == 1) {
            if (!folder) return refuse("a file beside the top folder", name);
            return {};
        }
        const std::string relative = join(*parts, 1, parts->size());
        // This set holds paths that had an entry, not all folders made. A folder that open_parent
        // had to make may still get its own entry later, but a second entry for one path is
        // refused, be it file or folder.
        if (!written_.insert(relative).second) return refuse("a name written twice", name);

        auto parent = open_parent(*parts);
        if (!parent) return std::unexpected(parent.error());
        const std::string& leaf = parts->back();
        // Only the permission bits, without set-ID, sticky and world-writable ones; the
        // owner can always read, write (and search) what is unpacked.
        const mode_t mode = static_cast<mode_t>(archive_entry_perm(header)) & 0775;
        if (folder) {
            if (auto made = make_folder(parent->get(), leaf, relative); !made) return made;
            // Replaces the default that make_folder noted; 0555 in the archive becomes 0755 here.
            // Nothing is applied until finish.
            folders_[relative] = mode | S_IRWXU;
            return {};
        }
        return write_file(a, header, parent->get(), leaf, relative, mode | S_IRUSR | S_IWUSR);
    }

    // The folders' modes, and each folder synced (the deepest first), the root last.
    std::expected<void, std::string> finish() {
        if (unpacked_.top_folder.empty()) return std::unexpected("the archive is empty");
        // "bin" sorts before "bin/data", so the backward walk reaches the contents before the
        // folder. Each stored mode keeps full owner access, so the paths stay open to the owner
        // during the walk.
        for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
            UniqueFd fd(::openat(root_, it->first.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (fd.get() < 0 || ::fchmod(fd.get(), it->second) != 0 || ::fsync(fd.get()) != 0) {
                return std::unexpected(it->first + ": " + os_error_text(errno));
            }
        }
        if (::fsync(root_) != 0) return std::unexpected(os_error_text(errno));
        return {};
    }

    [[nodiscard]] const Unpacked& unpacked() const { return unpacked_; }

private:
    // The folder that holds the entry, made (0700 until finish) where the archive has no
    // entry of its own for it.
    std::expected<UniqueFd, std::string> open_parent(const std::vector<std::string>& parts) {
        // A duplicate, so that closing the returned descriptor leaves `root_` open. For an entry
        // directly inside the top folder the loop does not run and this is the answer.
        UniqueFd at(::dup(root_));
        if (at.get() < 0) return std::unexpected(os_error_text(errno));
        // Skips the top folder and stops before the leaf: "app/a/b/f" makes and opens "a", then
        // "a/b". Going one component at a time with O_NOFOLLOW keeps a symbolic link from standing
        // in for a folder on the way.
        for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
            const std::string relative = join(parts, 1, i + 1);
            if (auto made = make_folder(at.get(), parts[i], relative); !made) return std::unexpected(made.error());
            UniqueFd next(::openat(at.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0) return std::unexpected(relative + ": " + os_error_text(errno));
            at = std::move(next);
        }
        return at;
    }

    std::expected<void, std::string> make_folder(int parent, const std::string& leaf, const std::string& relative) {
        // Only folders made by this run are accepted as existing; a name that was already in the
        // target makes mkdirat fail.
        if (folders_.contains(relative)) return {};
        if (::mkdirat(parent, leaf.c_str(), S_IRWXU) != 0) {
            // A file of that name was written before.
            return std::unexpected(relative + ": " + os_error_text(errno));
        }
        // This is 0755, the final mode of a folder that gets no entry of its own.
        folders_.emplace(relative, S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH);
        return {};
    }

    std::expected<void, std::string> write_file(archive* a, archive_entry* header, int parent, const std::string& leaf,
                                                const std::string& relative, mode_t mode) {
        // Cannot wrap below zero, because going over max_bytes ends the run. With a limit of 100
        // and 70 bytes unpacked, a file that declares 31 is refused before it is created.
        const std::uint64_t budget = options_.limits.max_bytes - unpacked_.bytes;
        if (archive_entry_size_is_set(header) != 0 && static_cast<std::uint64_t>(archive_entry_size(header)) > budget) {
            return too_many_bytes();
        }
        UniqueFd fd(::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (fd.get() < 0) return std::unexpected(relative + ": " + os_error_text(errno));
        for (;;) {
            const la_ssize_t got = archive_read_data(a, buffer_.data(), buffer_.size());
            if (got < 0) return std::unexpected(damaged(a));
            if (got == 0) break;
            // The bytes that really come out are counted too, because a header may carry no size.
            // The check stands before the write, so nothing beyond the limit reaches the disk.
            unpacked_.bytes += static_cast<std::uint64_t>(got);
            if (unpacked_.bytes > options_.limits.max_bytes) return too_many_bytes();
            if (auto written = write_all(fd.get(), static_cast<std::size_t>(got)); !written) {
                return std::unexpected(relative + ": " + written.error());
            }
        }
        // The mode is set through the descriptor once the content is complete, so the umask does
        // not cut it; until then the file has at most 0600.
        if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) {
            return std::unexpected(relative + ": " + os_error_text(errno));
        }
        if (const int error = fd.close(); error != 0) return std::unexpected(relative + ": " + os_error_text(error));
        return {};
    }

    // A write may take fewer bytes than asked, so the loop goes on from where it stopped. It sends
    // from the start of `buffer_` and must therefore run before the next archive_read_data fills
    // it again.
    std::expected<void, std::string> write_all(int fd, std::size_t size) {
        const char* data = buffer_.data();
        while (size > 0) {
            const ssize_t put = options_.write_for_tests ? options_.write_for_tests(fd, data, size)
                                                         : ::write(fd, data, size);
            if (put < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(os_error_text(errno));
            }
            // A write of 0 bytes sets no errno and would repeat for ever, so it is reported as a
            // full disk.
            if (put == 0) return std::unexpected(os_error_text(ENOSPC));
            data += put;
            size -= static_cast<std::size_t>(put);
        }
        return {};
    }

    std::unexpected<std::string> too_many_bytes() const {
        return std::unexpected("more than " + std::to_string(options_.limits.max_bytes) + " unpacked bytes");
    }

    int root_;
    const UnpackOptions& options_;
    Unpacked unpacked_;
    std::set<std::string> written_;
    // Relative path -> mode; ordered, so that a folder comes before what is inside it.
    std::map<std::string, mode_t> folders_;
    std::vector<char> buffer_ = std::vector<char>(256 * 1024);

public:
    static std::string damaged(archive* a) {
        const char* why = archive_error_string(a);
        return std::string("the archive is damaged or cut short") + (why != nullptr ? std::string(": ") + why : "");
    }
};

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
        const unsigned char b0 = byte(0);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            // Four lead bytes narrow the range of the second byte. E0 with 80 to 9F and F0 with 80
            // to 8F would be overlong forms, ED with A0 and above a surrogate, and F4 with 90 and
            // above a value past U+10FFFF.
            if (b0 == 0xE0) low = 0xA0;
            if (b0 == 0xED) high = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            if (b0 == 0xF0) low = 0x90;
            if (b0 == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // Has to come before the reads below: a text that ends in E2 82 has 2 bytes left where 3
        // are needed.
        if (text.size() - i < length) return false;
        if (byte(1) < low || byte(1) > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if ((byte(k) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

// `fd` stays open and belongs to the caller. On an error, whatever was already written stays in
// `into`; nothing here removes it.
std::expected<Unpacked, std::string> unpack_release(int fd, const std::filesystem::path& into,
                                                    const UnpackOptions& options) {
    UniqueFd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) return std::unexpected(os_error_text(errno));

    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    if (!reader) return std::unexpected("the archive reader cannot be set up");
    // Only tar is enabled, either plain or packed with xz or gzip; input of another format ends as
    // a damaged archive.
    archive_read_support_filter_xz(reader.get());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    Source source{.fd = fd};
    if (archive_read_open(reader.get(), &source, nullptr, read_source, nullptr) != ARCHIVE_OK) {
        return std::unexpected(Unpacker::damaged(reader.get()));
    }
    Unpacker unpacker(root.get(), options);
    for (;;) {
        archive_entry* header = nullptr;
        const int status = archive_read_next_header(reader.get(), &header);
        if (status == ARCHIVE_EOF) break;
        // A warning (a header it could not read whole) is refused like an error.
        if (status != ARCHIVE_OK) return std::unexpected(Unpacker::damaged(reader.get()));
        if (auto done = unpacker.entry(reader.get(), header); !done) return std::unexpected(done.error());
    }
    if (auto finished = unpacker.finish(); !finished) return std::unexpected(finished.error());
    return unpacker.unpacked();
}

}  // namespace mirevo::updates
