// The XDG autostart entry, and the stand-ins of a packaged install's startup task.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/autostart.hpp"
#include "platform/linux/desktop_entry.hpp"
#include "platform/os_error.hpp"
#include "platform/text_lines.hpp"

namespace mirevo::platform {
namespace {

constexpr std::string_view group_header = "[Desktop Entry]";


std::string_view trim_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool is_group_header(std::string_view line) {
    const auto trimmed = trim_blanks(line);
    return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']';
}

bool is_comment_or_blank(std::string_view line) {
    const auto trimmed = trim_blanks(line);
    return trimmed.empty() || trimmed.front() == '#';
}

// The key and the raw value of a "key=value" line; false for anything else.
bool split_key_value(std::string_view line, std::string_view& key, std::string_view& value) {
    // Only the first "=" splits, so "Exec=env A=1 run" gives the key "Exec" and the value "env A=1
    // run". Blanks around the key and before the value go; those after the value stay. An empty
    // key, as in "=x", is refused.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    key = trim_blanks(line.substr(0, equals));
    value = line.substr(equals + 1);
    const auto first = value.find_first_not_of(" \t");
    value = first == std::string_view::npos ? std::string_view{} : value.substr(first);
    return !key.empty();
}

// Any other spelling, "True" included, gives none, and parse_autostart_entry then keeps the value
// it had.
std::optional<bool> parse_boolean(std::string_view value) {
    if (value == "true" || value == "1") return true;
    if (value == "false" || value == "0") return false;
    return std::nullopt;
}

std::string exec_line(std::string_view exec) { return "Exec=" + escape_desktop_string(exec); }

// ENOTDIR means that a parent in the path is not a folder, so the entry cannot exist either;
// read_file and remove treat both errors as "no entry".
bool is_absent(int error) { return error == ENOENT || error == ENOTDIR; }

// The whole file; none when it does not exist.
std::expected<std::optional<std::string>, std::string> read_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (is_absent(error)) return std::optional<std::string>{};
        return std::unexpected(os_error_text(error));
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            // close may change errno, so the cause of the failed read is kept first.
            const int error = errno;
            ::close(fd);
            return std::unexpected(os_error_text(error));
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(content));
}

// Walks up until an existing folder stops the recursion, then makes the missing ones from the top
// down on the way back. With only /home/u present, /home/u/.config/autostart makes .config first,
// then autostart. The empty path, reached from a relative one, ends the walk too.
std::expected<void, std::string> make_folders(const std::filesystem::path& folder) {
    if (folder.empty()) return {};
    struct stat info{};
    if (::stat(folder.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return {};
        return std::unexpected(os_error_text(ENOTDIR));
    }
    if (errno != ENOENT) return std::unexpected(os_error_text(errno));
    if (auto parent = make_folders(folder.parent_path()); !parent) return parent;
    // EEXIST is no failure: another process may have made the folder since the stat.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
    return {};
}

// Writes a temporary file beside the target and renames it over the target. Within one file system
// the rename swaps the name in one step, so a reader finds the old entry or the complete new one,
// and a failure before it leaves the old entry untouched.
std::expected<void, std::string> replace_file(const std::filesystem::path& file, std::string_view content) {
    if (auto folder = make_folders(file.parent_path()); !folder) return folder;
    // Not ending in ".desktop", so that a left-over temporary file is never started.
    std::string temporary = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    // mkostemp writes the chosen name over the X's in the string, so the later unlink and rename
    // use the real file name.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    auto fail = [&](int error) -> std::expected<void, std::string> {
        ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(os_error_text(error));
    };
    for (std::size_t written = 0; written < content.size();) {
        const ssize_t put = ::write(fd, content.data() + written, content.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        written += static_cast<std::size_t>(put);
    }
    // mkostemp makes the file with mode 0600; fchmod sets 0644 whatever the umask. fsync runs
    // before the rename, so the entry's name moves only to content already flushed.
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail(errno);
    // fail is not used from here on, because it would call close a second time on the same
    // descriptor.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(os_error_text(error));
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(os_error_text(error));
    }
    return {};
}

class XdgAutostartEntry final : public AutostartEntryStore {
public:
    explicit XdgAutostartEntry(std::filesystem::path file) : file_(std::move(file)) {}

    std::expected<std::optional<AutostartEntry>, std::string> read() const override {
        auto content = read_file(file_);
        if (!content) return std::unexpected(content.error());
        if (!*content) return std::optional<AutostartEntry>{};
        return std::optional<AutostartEntry>(parse_autostart_entry(**content));
    }

    // An entry that exists but cannot be read ends the call before replace_file, so its other
    // lines are not lost. An entry with a [Desktop Entry] group keeps its Hidden and
    // X-GNOME-Autostart-enabled lines, so a new command does not switch a switched-off entry on
    // again.
    std::expected<void, std::string> write_exec(std::string_view exec) override {
        auto content = read_file(file_);
        if (!content) return std::unexpected(content.error());
        const std::string text = *content ? with_exec(**content, exec) : new_autostart_entry(exec);
        return replace_file(file_, text);
    }

    // Removing an entry that is already gone counts as success, so the call can be repeated.
    std::expected<void, std::string> remove() override {
        if (::unlink(file_.c_str()) != 0 && !is_absent(errno)) return std::unexpected(os_error_text(errno));
        return {};
    }

private:
    const std::filesystem::path file_;
};

class UnpackagedStartupTask final : public StartupTask {
public:
    std::expected<StartupTaskState, std::string> query() const override { return not_packaged(); }
    std::expected<StartupTaskState, std::string> request_enable() override { return not_packaged(); }
    std::expected<StartupTaskState, std::string> disable() override { return not_packaged(); }

private:
    static std::expected<StartupTaskState, std::string> not_packaged() {
        return std::unexpected(std::string("The program is not installed as a package."));
    }
};

// The view points into the process environment, so it holds only until the variable is changed. A
// variable set to nothing gives an empty view, not none.
std::optional<std::string_view> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

}  // namespace

// Only a space in first place becomes "\s", since split_key_value drops blanks after "=": " a b"
// turns into "\sa b", and the inner space stays.
std::string escape_desktop_string(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case ' ': out += i == 0 ? "\\s" : " "; break;
            default: out += c;
        }
    }
    return out;
}

// Takes a backslash and the next character as one pair, left to right, so an escaped backslash
// followed by n yields a backslash and n, not a line break. Unknown pairs and a lone backslash at
// the end stay as written.
std::string unescape_desktop_string(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[i + 1]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default:
                out += '\\';
                out += value[i + 1];
        }
        ++i;
    }
    return out;
}

// Reads keys only inside [Desktop Entry], so an Exec in another group, such as a desktop action,
// is passed over. When Exec is repeated, the last one counts. Either Hidden=true or
// X-GNOME-Autostart-enabled=false is enough to mark the entry switched off; without both keys it
// is on.
AutostartEntry parse_autostart_entry(std::string_view text) {
    AutostartEntry entry;
    bool hidden = false;
    bool gnome_enabled = true;
    bool in_group = false;
    for (const auto line : split_lines(text)) {
        if (is_comment_or_blank(line)) continue;
        if (is_group_header(line)) {
            in_group = trim_blanks(line) == group_header;
            continue;
        }
        std::string_view key;
        std::string_view raw;
        if (!in_group || !split_key_value(line, key, raw)) continue;
        const std::string value = unescape_desktop_string(raw);
        if (key == "Exec") {
            entry.exec = value;
        } else if (key == "Hidden") {
            if (const auto flag = parse_boolean(value)) hidden = *flag;
        } else if (key == "X-GNOME-Autostart-enabled") {
            if (const auto flag = parse_boolean(value)) gnome_enabled = *flag;
        }
    }
    entry.switched_off = hidden || !gnome_enabled;
    return entry;
}

std::string new_autostart_entry(std::string_view exec) {
    return std::string(group_header) + "\nType=Application\nName=Mirevo\n" + exec_line(exec) + "\nTerminal=false\n";
}

// Copies the text line by line and puts the new command where the first Exec of the group stood.
// Further Exec lines there are dropped; comments, other keys and other groups stay in place.
std::string with_exec(std::string_view text, std::string_view exec) {
    const auto lines = split_lines(text);
    std::string out;
    bool found_group = false;
    bool in_group = false;
    bool written = false;
    for (const auto line : lines) {
        if (is_group_header(line)) {
            // The group ends here without an Exec, so it goes in before the next header; after it,
            // the line would belong to the other group. "[Desktop Entry]", "Name=A", "[X]" gets
            // its Exec between "Name=A" and "[X]".
            if (in_group && !written) {
                out += exec_line(exec) + "\n";
                written = true;
            }
            in_group = trim_blanks(line) == group_header;
            found_group = found_group || in_group;
        } else if (in_group && !is_comment_or_blank(line)) {
            std::string_view key;
            std::string_view value;
            if (split_key_value(line, key, value) && key == "Exec") {
                if (!written) out += exec_line(exec) + "\n";
                written = true;
                continue;
            }
        }
        out.append(line);
        out += '\n';
    }
    // Without the group there is nowhere to put the key, so the old text is dropped for a fresh
    // entry.
    if (!found_group) return new_autostart_entry(exec);
    // Reached when the group runs to the end of the text without an Exec.
    if (!written) out += exec_line(exec) + "\n";
    return out;
}

// Quotes one argument for the Exec key. The backslashes added here are separate from the file's
// own escaping, which exec_line puts on top: $ becomes "\$" here and "\\$" in the file. A percent
// sign is doubled because a single one starts a field code.
std::string quote_exec_argument(std::string_view argument) {
    std::string out = "\"";
    for (const char c : argument) {
        switch (c) {
            case '"':
            case '`':
            case '$':
            case '\\':
                out += '\\';
                out += c;
                break;
            case '%': out += "%%"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

// Undoes quote_exec_argument for the first argument: "/a b/c" --x gives /a b/c, while a code such
// as %u stays as it is. Blank text gives none. It expects text already unescaped, as
// parse_autostart_entry returns it.
std::optional<std::string> first_exec_argument(std::string_view exec) {
    const auto start = exec.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    exec.remove_prefix(start);
    std::string out;
    const bool quoted = exec.front() == '"';
    for (std::size_t i = quoted ? 1 : 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted && c == '"') return out;
        if (!quoted && (c == ' ' || c == '\t')) return out;
        // The pair is taken whole, so an escaped quote does not end the argument.
        if (quoted && c == '\\' && i + 1 < exec.size()) {
            out += exec[++i];
        } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            out += c;
        }
    }
    // The closing quote was not found, so the argument is incomplete; an unquoted one may simply
    // end with the text.
    if (quoted) return std::nullopt;
    return out;
}

// An empty or relative XDG_CONFIG_HOME is passed over in favour of HOME; with only HOME=/home/u
// set, the entry lies in /home/u/.config/autostart.
std::expected<std::filesystem::path, std::string> autostart_entry_path(std::optional<std::string_view> xdg_config_home,
                                                                        std::optional<std::string_view> home) {
    std::filesystem::path base;
    if (xdg_config_home && !xdg_config_home->empty() && xdg_config_home->front() == '/') {
        base = std::filesystem::path(*xdg_config_home);
    } else if (home && !home->empty() && home->front() == '/') {
        base = std::filesystem::path(*home) / ".config";
    } else {
        return std::unexpected(std::string("neither XDG_CONFIG_HOME nor HOME names an absolute folder"));
    }
    return base / "autostart" / std::string(autostart_entry_name);
}

std::expected<std::filesystem::path, std::string> default_autostart_entry_path() {
    return autostart_entry_path(environment("XDG_CONFIG_HOME"), environment("HOME"));
}

std::shared_ptr<AutostartEntryStore> xdg_autostart_entry(std::filesystem::path file) {
    return std::make_shared<XdgAutostartEntry>(std::move(file));
}

std::shared_ptr<StartupTask> unpackaged_startup_task() { return std::make_shared<UnpackagedStartupTask>(); }

bool running_as_package() { return false; }

}  // namespace mirevo::platform
