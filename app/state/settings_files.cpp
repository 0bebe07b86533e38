/*
 * Finds the settings folder and reads and writes the small files in it, one value or marker per
 * file. Text goes through one path: the whole file is read, checked as UTF-8 and trimmed, and then
 * each reader applies its own rule and fallback. Readers turn a missing or damaged file into a
 * default, while writing, removing and creating folders return the system's error text. Nothing is
 * cached or locked here, so each call sees the disk as it is at that moment.
 */
#include "app/state/settings_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "core/crypto/digest.hpp"
#include "core/server/registry.hpp"
#include "core/store/identity.hpp"
#include "core/store/phone_store.hpp"
#include "platform/os_error.hpp"

namespace mirevo {
namespace {

using platform::os_error_text;

// Keeps an unset variable apart from an empty one. The view points into the process environment
// and is valid only until that variable is changed.
std::optional<std::string_view> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

bool is_absolute_text(std::optional<std::string_view> text) { return text && !text->empty() && text->front() == '/'; }

// The scalar value that starts at `at` and its length in bytes; none for a byte sequence
// that is not UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
struct Decoded {
    char32_t value;
    std::size_t length;
};

// Needs `at` to be below the text's size, since the lead byte is read unchecked. Example: E2 82 AC
// starts with value 2, becomes 0x82 after the second byte and 0x20AC after the third, with length
// 3.
std::optional<Decoded> decode_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    // The smallest value that needs this many bytes. C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        // A continuation byte (80 to BF) in lead position, or a lead of F8 and above, starts no
        // valid sequence.
        return std::nullopt;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return Decoded{value, length};
}

// The characters with Unicode's White_Space property, listed here so that the result does not
// depend on the C locale as std::isspace does.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// None on any failure, so callers cannot tell a missing file from an unreadable one; an empty file
// gives an empty string. A folder can be opened this way on Linux, but the read then fails and
// gives none as well.
std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the read before any data came; nothing is lost by trying again.
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

}  // namespace

// Only joins names to the folder; the disk is not touched, and neither the folder nor the files
// need to exist.
SettingsFiles settings_files(const std::filesystem::path& folder) {
    const auto in = [&](std::string_view name) { return folder / std::string(name); };
    return SettingsFiles{
        .folder = folder,
        .language = in(language_file_name),
        .place = in(place_file_name),
        .name = in(name_file_name),
        .network_asked = in(network_asked_file_name),
        .notifications_off = in(notifications_off_file_name),
        .telemetry_off = in(telemetry_off_file_name),
        .telemetry_id = in(telemetry_id_file_name),
        .automatic_updates_off = in(automatic_updates_off_file_name),
        .warning_image = in(warning_image_file_name),
        .phones = in(phones_file_name),
        .identity = in(identity_file_name),
    };
}

std::expected<std::filesystem::path, std::string> app_data_folder(std::optional<std::string_view> xdg_data_home,
                                                                   std::optional<std::string_view> home) {
    std::filesystem::path base;
    // A relative or empty XDG_DATA_HOME is passed over as if unset, so the folder never depends on
    // the working directory. With HOME=/home/user the base becomes /home/user/.local/share.
    if (is_absolute_text(xdg_data_home)) {
        base = std::filesystem::path(*xdg_data_home);
    } else if (is_absolute_text(home)) {
        base = std::filesystem::path(*home) / ".local" / "share";
    } else {
        return std::unexpected(std::string("neither XDG_DATA_HOME nor HOME names an absolute folder"));
    }
    return base / std::string(app_data_folder_name);
}

std::expected<std::filesystem::path, std::string> default_app_data_folder() {
    return app_data_folder(environment("XDG_DATA_HOME"), environment("HOME"));
}

// Creates missing parents first by calling itself: for /a/b/c with only /a present, it makes b and
// then c. Calling it on an existing folder succeeds and changes nothing.
std::expected<void, std::string> create_app_data_folder(const std::filesystem::path& folder) {
    // Ends the recursion for a relative path: the parent of "a" is the empty path.
    if (folder.empty()) return {};
    struct stat info{};
    if (::stat(folder.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return {};
        return std::unexpected(os_error_text(ENOTDIR));
    }
    // Only a missing entry is worth creating; a refused access, for example, is reported as it is.
    if (errno != ENOENT) return std::unexpected(os_error_text(errno));
    // The root has no relative part and is its own parent, so this test keeps the recursion from
    // running forever.
    if (folder.has_relative_path() && folder.parent_path() != folder) {
        if (auto parent = create_app_data_folder(folder.parent_path()); !parent) return parent;
    }
    // Another process may create the folder between the stat and this call, so EEXIST counts as
    // success. Mode 0700 keeps each newly made folder, parents included, to its owner.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
    return {};
}

bool is_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = decode_at(text, at);
        if (!decoded) return false;
        at += decoded->length;
    }
    return true;
}

// Returns a view into `text`, which must outlive it; text of white space alone gives an empty
// view. Bytes that are not UTF-8 stop the trimming and are kept.
std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto decoded = decode_at(text, begin);
        if (!decoded || !is_white_space(decoded->value)) break;
        begin += decoded->length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back over continuation bytes to the lead of the last character. For 61 E3 80 80 it
        // goes from index 3 to 1, decodes U+3000 with length 3 and moves the end to 1, leaving
        // "a".
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        const auto decoded = decode_at(text, start);
        // The length must reach exactly to `end`: in 20 80 the space decodes with length 1, not 2,
        // so the stray byte is not trimmed away with it.
        if (!decoded || start + decoded->length != end || !is_white_space(decoded->value)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::optional<std::string> read_text_setting(const std::filesystem::path& file) {
    auto content = read_whole_file(file);
    if (!content || !is_utf8(*content)) return std::nullopt;
    return std::string(trim_white_space(*content));
}

std::string read_place(const std::filesystem::path& file) {
    const auto text = read_text_setting(file);
    // Anything but the exact hidden value, a missing file included, means the tray.
    return std::string(text && *text == place_hidden ? place_hidden : place_tray);
}

std::string read_pc_name(const std::filesystem::path& file, std::string_view system_name) {
    // A hand-edited file gets the cleaning that set_pc_name gives a typed name: no control
    // characters reach the phones, and no name is longer than a status frame can carry.
    auto text = read_text_setting(file);
    if (text) {
        std::string cleaned = clean_pc_name(*text);
        // A name with nothing left after cleaning counts as not set, and the system's name is
        // used.
        if (!cleaned.empty()) return cleaned;
    }
    return std::string(system_name);
}

// The file's presence is the setting and its content is not read. Every stat error counts as
// absent; path_exists is for callers that must tell the two apart.
bool marker_exists(const std::filesystem::path& file) {
    struct stat info{};
    return ::stat(file.c_str(), &info) == 0;
}

std::expected<bool, std::string> path_exists(const std::filesystem::path& file) {
    struct stat info{};
    if (::stat(file.c_str(), &info) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(os_error_text(errno));
}

// Creates the file or replaces its content; O_TRUNC makes sure a shorter value leaves no tail of
// the old one. Empty content gives an empty file, which is enough for marker_exists.
std::expected<void, std::string> write_setting(const std::filesystem::path& file, std::string_view content) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    // A write may take only part of the data; if 4 of 10 bytes go out, the next round sends the
    // remaining 6.
    for (std::size_t written = 0; written < content.size();) {
        const ssize_t put = ::write(fd, content.data() + written, content.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return std::unexpected(os_error_text(error));
        }
        written += static_cast<std::size_t>(put);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

// A file that is already gone is a success, so a setting can be cleared twice.
std::expected<void, std::string> remove_setting(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(os_error_text(errno));
}

// A stored id is kept if it has 32 bytes after trimming; otherwise a new one is made and saved. A
// failed save is ignored: the caller still gets an id, but the next call will make another.
std::string load_telemetry_id(const std::filesystem::path& file, const std::function<std::string()>& new_id) {
    if (auto stored = read_text_setting(file); stored && stored->size() == 32) return std::move(*stored);
    std::string id = new_id();
    (void)write_setting(file, id);
    return id;
}

std::string new_telemetry_id() { return random_hex(16); }

std::optional<std::filesystem::path> write_warning_image(const std::filesystem::path& file) {
    // The path is returned only after a complete write, so a caller never gets the name of a
    // partly written image.
    if (!write_setting(file, warning_image_png())) return std::nullopt;
    return file;
}

}  // namespace mirevo
