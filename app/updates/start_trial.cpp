/*
 * Keeps two small text files under the install root: the trial of a newly installed version and
 * the name of a refused one. note_start counts the starts of the version on trial, and
 * note_listening ends the trial once that version gets as far as listening. When the count reaches
 * trial_failed_starts first, note_start names the fall-back instead, and the trial file stays so
 * that the fall-back can learn which version failed. Writes go through replace_file, so a reader
 * finds the old text or the new, not half of one.
 */
#include "app/updates/start_trial.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/os_error.hpp"
#include "platform/text_lines.hpp"
#include "platform/unique_fd.hpp"

namespace mirevo::updates {
namespace {

namespace fs = std::filesystem;
using platform::os_error_text;
using platform::UniqueFd;

// A small file of ours, read whole; none when it is missing, a link or too large.
std::optional<std::string> read_small(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string text(4096, '\0');
    std::size_t have = 0;
    for (;;) {
        const ssize_t got = ::read(fd.get(), text.data() + have, text.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
        // A full buffer counts as too large, since more may follow: 4095 bytes is the longest file
        // accepted.
        if (have == text.size()) return std::nullopt;
    }
    text.resize(have);
    return text;
}

// Written beside, synced, renamed over, and the folder synced.
std::expected<void, std::string> replace_file(const fs::path& path, std::string_view text) {
    // The temporary file is in the same folder as the target, so rename stays on one file system
    // and replaces the target in one step.
    const fs::path temporary = path.string() + ".tmp";
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t put = ::write(fd.get(), rest.data(), rest.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // A write of 0 bytes sets no errno, so it is reported as a full disk; taking it as
            // progress would loop forever.
            const int error = put < 0 ? errno : ENOSPC;
            ::unlink(temporary.c_str());
            return std::unexpected(os_error_text(error));
        }
        rest.remove_prefix(static_cast<std::size_t>(put));
    }
    // The order matters: the data is synced before the rename, so a crash cannot leave the final
    // name on a file whose contents never reached the disk. errno is saved before unlink can
    // change it.
    if (::fsync(fd.get()) != 0 || fd.close() != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(os_error_text(error));
    }
    // Syncing the folder makes the rename itself last through a crash. The new file is already in
    // place, so a failure here is not reported.
    UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) (void)::fsync(folder.get());
    return {};
}

// The character after the key must be "=", so "versions=1" does not match the key "version". An
// empty value is returned as an empty view, not as none.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') return std::nullopt;
    return line.substr(key.size() + 1);
}

}  // namespace

// Unknown lines are skipped and a repeated key takes its last value. A file without a version, a
// fall-back or a valid count is treated as no trial at all.
std::optional<StartTrial> read_trial(const fs::path& root) {
    const auto text = read_small(root / trial_file_name);
    if (!text) return std::nullopt;
    StartTrial trial;
    bool have_starts = false;
    for (const std::string_view line : platform::split_lines(*text)) {
        if (auto v = value_of(line, "version")) trial.version = *v;
        if (auto v = value_of(line, "fallback")) trial.fallback = *v;
        if (auto v = value_of(line, "starts")) {
            const auto [end, error] = std::from_chars(v->data(), v->data() + v->size(), trial.starts);
            // The number must fill the whole value: "3x" stops early, "-1" is negative, and an
            // overflow sets `error`; each makes the trial unreadable.
            have_starts = error == std::errc() && end == v->data() + v->size() && trial.starts >= 0;
        }
    }
    if (trial.version.empty() || trial.fallback.empty() || !have_starts) return std::nullopt;
    return trial;
}

// The counterpart of read_trial: a value holding a line break would not read back as it was
// written.
std::string trial_text(const StartTrial& trial) {
    return "version=" + trial.version + "\nfallback=" + trial.fallback + "\nstarts=" + std::to_string(trial.starts) +
           "\n";
}

std::expected<void, std::string> write_trial(const fs::path& root, const StartTrial& trial) {
    return replace_file(root / trial_file_name, trial_text(trial));
}

void remove_trial(const fs::path& root) { ::unlink((root / trial_file_name).c_str()); }

// Meant to be called once per start, as each call for the version on trial adds to its count until
// the limit is reached.
StartDecision note_start(const fs::path& root, std::string_view running) {
    auto trial = read_trial(root);
    // The fall-back is running after the new version used up its starts. The file is not removed
    // here, so the same answer comes back at each start until the trial is removed or replaced.
    if (trial && trial->version != running && trial->fallback == running && trial->starts >= trial_failed_starts) {
        return StartDecision{.fall_back_to = std::nullopt, .failed_version = trial->version};
    }
    if (!trial || trial->version != running) return {};
    if (trial->starts >= trial_failed_starts) return StartDecision{.fall_back_to = trial->fallback, .failed_version = std::nullopt};
    // Counted before the program has shown that it works, so a start that crashes later still
    // counts. If the write fails, the start goes on uncounted.
    ++trial->starts;
    (void)write_trial(root, *trial);
    return {};
}

void note_listening(const fs::path& root, std::string_view running) {
    const auto trial = read_trial(root);
    // The version is compared so that a fall-back that gets to listening does not erase the record
    // of the version that failed.
    if (trial && trial->version == running) remove_trial(root);
}

// Only the first line counts; an empty one means that no version is refused.
std::optional<std::string> refused_version(const fs::path& root) {
    const auto text = read_small(root / refused_file_name);
    if (!text) return std::nullopt;
    const auto lines = platform::split_lines(*text);
    if (lines.empty() || lines.front().empty()) return std::nullopt;
    return std::string(lines.front());
}

std::expected<void, std::string> write_refused_version(const fs::path& root, std::string_view version) {
    return replace_file(root / refused_file_name, std::string(version) + "\n");
}

}  // namespace mirevo::updates
