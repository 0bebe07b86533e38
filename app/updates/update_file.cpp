/*
 * Creates a private download file and ties its name on disk to the life of one object. The folder
 * is made or tightened first, and its descriptor is then used both to create the file and to
 * unlink it, so neither step looks the folder up by path again. A caller writes and reads through
 * the file's descriptor; destroying the object removes the name.
 */
#include "app/updates/update_file.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/os_error.hpp"

namespace mirevo::updates {
namespace {

using platform::os_error_text;
using platform::UniqueFd;

std::expected<UniqueFd, std::string> private_folder(const std::filesystem::path& folder) {
    std::error_code error;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
    if (error) return std::unexpected(os_error_text(error));
    // An existing folder is accepted here because the checks below run on it either way.
    if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
    // Owner and mode are examined and changed through this descriptor, so they concern the very
    // directory the file will be created in, even if the path is renamed meanwhile. A link as the
    // last path component makes the open fail.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error_text(errno));
    if (info.st_uid != ::geteuid()) {
        return std::unexpected(folder.string() + " belongs to another user (os error " + std::to_string(EPERM) + ")");
    }
    // A folder left at 0755 is narrowed to 0700; one without group or other bits is left as it is.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd.get(), S_IRWXU) != 0) {
        return std::unexpected(os_error_text(errno));
    }
    return fd;
}

// Eight bytes give sixteen hex digits, the high half of each byte first: 0xa3 becomes "a3".
std::string random_suffix() {
    unsigned char bytes[8] = {};
    if (RAND_bytes(bytes, sizeof bytes) != 1) return "0";
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace

std::expected<UpdateFile, std::string> UpdateFile::create(const std::filesystem::path& folder, std::string_view stem) {
    auto dir = private_folder(folder);
    if (!dir) return std::unexpected(dir.error());
    // A name that exists already (left by a run that ended mid-download) is never reused.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::string name = std::string(stem) + "-" + random_suffix() + ".part";
        UniqueFd file(::openat(dir->get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               S_IRUSR | S_IWUSR));
        if (file.get() < 0) {
            // Only a name clash is worth another suffix; any other error ends the attempt. After
            // four clashes the caller gets EEXIST.
            if (errno == EEXIST) continue;
            return std::unexpected(os_error_text(errno));
        }
        // The mode asked for went through the umask; this is the mode meant.
        if (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) {
            // Saved first, because unlinkat may overwrite errno.
            const int code = errno;
            ::unlinkat(dir->get(), name.c_str(), 0);
            return std::unexpected(os_error_text(code));
        }
        return UpdateFile(std::move(*dir), std::move(file), name, folder / name);
    }
    return std::unexpected(os_error_text(EEXIST));
}

UpdateFile::UpdateFile(UniqueFd folder, UniqueFd file, std::string name, std::filesystem::path path)
    : folder_(std::move(folder)), file_(std::move(file)), name_(std::move(name)), path_(std::move(path)) {}

UpdateFile::UpdateFile(UpdateFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      file_(std::move(other.file_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)) {}

UpdateFile::~UpdateFile() {
    // The body runs before the members are destroyed, so the folder descriptor is still open here.
    // An object without a folder descriptor or a name has nothing to remove.
    if (folder_.get() >= 0 && !name_.empty()) ::unlinkat(folder_.get(), name_.c_str(), 0);
}

std::expected<std::uint64_t, std::string> UpdateFile::size() const {
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0) return std::unexpected(os_error_text(errno));
    return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace mirevo::updates
