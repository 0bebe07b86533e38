#pragma once
// The file an update is downloaded into: created new inside a folder private to this user,
// written, checked and kept through one open descriptor, and removed when it is dropped.
//
// The folder is made with mode 0700 (its parents as needed) and must be a directory of this
// user's, not a link; the file is created inside it through the folder's own descriptor,
// exclusively (never an existing file, never through a link), mode 0600. Whatever happens to
// the names afterwards, the descriptor stays on the bytes that were written, and those are
// the bytes that are checked and that an installer would be started from.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/unique_fd.hpp"

namespace mirevo::updates {

class UpdateFile {
public:
    // A new file in `folder`, named by `stem` and a random suffix. An OS error text on failure.
    [[nodiscard]] static std::expected<UpdateFile, std::string> create(const std::filesystem::path& folder,
                                                                       std::string_view stem);
    UpdateFile(UpdateFile&& other) noexcept;
    UpdateFile& operator=(UpdateFile&&) = delete;
    ~UpdateFile();  // removes the file

    // Read and write, from offset 0 for pread; writes go to the end of what was written.
    [[nodiscard]] int fd() const { return file_.get(); }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // The current size of the open file; an OS error text on failure.
    [[nodiscard]] std::expected<std::uint64_t, std::string> size() const;

private:
    UpdateFile(platform::UniqueFd folder, platform::UniqueFd file, std::string name, std::filesystem::path path);

    platform::UniqueFd folder_;
    platform::UniqueFd file_;
    std::string name_;
    std::filesystem::path path_;
};

}  // namespace mirevo::updates
