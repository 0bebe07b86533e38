#include "core/store/sealed_file.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace mirevo {
namespace {

using platform::os_error_text;

std::string failure(std::string_view what, const std::filesystem::path& path, int code) {
    return std::string(what) + " " + path.string() + ": " + os_error_text(code);
}

using FileDescriptor = platform::UniqueFd;

ReplaceStepObserver& replace_observer() {
    static ReplaceStepObserver observer;
    return observer;
}

void observe(std::string_view step, const std::filesystem::path& path) {
    if (replace_observer()) replace_observer()(step, path);
}

class SystemFileWriter final : public SealedFileWriter {
public:
    std::expected<void, std::string> replace(const std::filesystem::path& path, std::string_view bytes) override {
        return replace_sealed_file(path, bytes);
    }
};

}  // namespace

std::shared_ptr<SealedFileWriter> system_file_writer() {
    static const std::shared_ptr<SealedFileWriter> writer = std::make_shared<SystemFileWriter>();
    return writer;
}

void set_replace_observer_for_tests(ReplaceStepObserver observer) { replace_observer() = std::move(observer); }

std::expected<std::optional<std::string>, std::string> read_sealed_file(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO in the file's place from blocking the start; it changes
    // nothing for a regular file.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        const int code = errno;
        if (code == ENOENT) {
            struct stat link {};
            if (::lstat(path.c_str(), &link) == 0) {
                return std::unexpected("cannot read " + path.string() + ": it is a link to a missing file");
            }
            if (errno == ENOENT) return std::optional<std::string>{};
        }
        return std::unexpected(failure("cannot open", path, code));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(failure("cannot examine", path, errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected("cannot read " + path.string() + ": not a regular file");

    std::string content;
    content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(failure("cannot read", path, errno));
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return std::optional<std::string>{std::move(content)};
}

std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
    std::filesystem::path temporary = path;
    temporary.replace_extension("tmp");
    return temporary;
}

std::expected<void, std::string> replace_sealed_file(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path temporary = temporary_path_for(path);
    // O_NOFOLLOW: a link planted in the temporary file's place is refused, not written through.
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::unexpected(failure("cannot create", temporary, errno));
    // A temporary file left by an older program may carry wider permissions.
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(failure("cannot protect", temporary, errno));

    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(failure("cannot write", temporary, errno));
        }
        written += static_cast<std::size_t>(put);
    }
    // The data must be on disk before the rename makes it the file, or a crash could
    // leave a whole-looking but empty file in place of the old one.
    if (::fsync(fd.get()) != 0) return std::unexpected(failure("cannot flush", temporary, errno));
    observe("flush file", temporary);
    if (const int code = fd.close(); code != 0) return std::unexpected(failure("cannot close", temporary, code));

    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return std::unexpected(failure("cannot replace", path, errno));
    }
    observe("rename", path);

    // Flushing the folder makes the rename itself survive a crash. Once the rename has
    // happened the new content is what the file holds, so a failure here is not
    // reported: the caller would roll its memory back to a list the file no longer has.
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0 && ::fsync(dir.get()) == 0) observe("flush folder", folder);
    return {};
}

}  // namespace mirevo
