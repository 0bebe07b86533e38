/*
 * Keeps the chosen language in memory and in a file, and turns message keys into finished text.
 * One process-wide state holds the choice and the file's path; load_language_choice sets both, and
 * until it has run store_language_choice changes memory only. For a text, translate resolves the
 * choice to a code through current_language, which asks the locale variables when the default is
 * chosen, then looks the key up in the catalogue and fills the placeholders.
 */
#include "app/text/language.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "app/text/catalogue.hpp"
#include "platform/os_error.hpp"

namespace mirevo {
namespace {

// The lock guards both other members. The choice is either default_language_choice or a supported
// code, since loading and storing each check before they assign.
struct LanguageState {
    std::shared_mutex lock;
    std::string choice{default_language_choice};
    std::optional<std::filesystem::path> file;
};

LanguageState& language_state() {
    static LanguageState state;
    return state;
}

using platform::os_error_text;

// Strips ASCII white space only, which is enough for a file holding a two-letter code. For " tr\n"
// first is 1 and the last kept index 2, so the length is 2.
std::string_view trim_white_space(std::string_view text) {
    constexpr std::string_view white = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(white);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(white) - first + 1);
}

// The whole content of the file, or none when it cannot be read (missing, a folder, a
// read error).
std::optional<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string content;
    std::array<char, 256> buffer;
    while (true) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the end of the file; a negative count is a real error, and what was read before
        // it is dropped rather than returned as if complete.
        if (got <= 0) {
            ::close(fd);
            return got == 0 ? std::optional<std::string>(std::move(content)) : std::nullopt;
        }
        content.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::unexpected(os_error_text(errno));
    }
    // One write may take fewer bytes than asked, so the loop goes on with the rest.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return std::unexpected(os_error_text(error));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) {
        return std::unexpected(os_error_text(errno));
    }
    return {};
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(os_error_text(errno));
    }
    return {};
}

}  // namespace

// The first variable with a non-empty value decides, even when its language is unsupported:
// LC_ALL=C gives "c" and so "en", and LANG is not asked. "pt_BR.UTF-8" is cut at "_" to "pt".
std::string language_from_locale(const EnvironmentReader& environment) {
    std::string locale;
    for (const std::string_view name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        std::string value = environment(name).value_or(std::string());
        if (name == "LANGUAGE") {
            // A priority list such as "pt_BR:en"; only its first entry counts.
            value = value.substr(0, value.find(':'));
        }
        if (!value.empty()) {
            locale = std::move(value);
            break;
        }
    }
    locale = locale.substr(0, locale.find_first_of("_-.@"));
    for (char& c : locale) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return is_supported_language(locale) ? locale : std::string("en");
}

std::string system_language() {
    return language_from_locale([](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated name; the names above are literals.
        if (const char* value = std::getenv(std::string(name).c_str())) {
            return std::string(value);
        }
        return std::nullopt;
    });
}

std::string language_choice() {
    LanguageState& state = language_state();
    std::shared_lock lock(state.lock);
    return state.choice;
}

std::string current_language() {
    const std::string choice = language_choice();
    if (is_supported_language(choice)) {
        return choice;
    }
    // Resolved anew on each call, with no lock held, since language_choice has already returned
    // its copy.
    if (choice == default_language_choice) {
        return system_language();
    }
    return "en";
}

// The file is read before the lock is taken, so readers do not wait for the disk. Its path is
// remembered even when nothing could be read, so that a later store can create it.
void load_language_choice(const std::filesystem::path& file) {
    std::string choice(default_language_choice);
    if (const std::optional<std::string> content = read_file(file)) {
        const std::string_view text = trim_white_space(*content);
        if (is_supported_language(text)) {
            choice = std::string(text);
        }
    }
    LanguageState& state = language_state();
    std::unique_lock lock(state.lock);
    state.choice = std::move(choice);
    state.file = file;
}

std::expected<void, std::string> store_language_choice(std::string_view choice) {
    const bool system = choice == default_language_choice;
    if (!system && !is_supported_language(choice)) {
        return std::unexpected("Unknown language " + std::string(choice));
    }
    LanguageState& state = language_state();
    // Held across the file change, so that the file and the stored choice never disagree
    // for a reader.
    std::unique_lock lock(state.lock);
    // The default is stored as the absence of the file, which load_language_choice reads back as
    // the default. When the file change fails, the choice in memory stays as it was.
    if (state.file) {
        auto changed = system ? remove_file(*state.file) : write_file(*state.file, choice);
        if (!changed) {
            return changed;
        }
    }
    state.choice = std::string(choice);
    return {};
}

// Makes one pass per value, in order. Inserted text is not searched again in its own pass, so a
// value containing its own placeholder cannot loop, but later passes do search it. With n = 3,
// "{n} of {n}" has hits at 0 and 7 and becomes "3 of 3".
std::string fill_placeholders(std::string text, std::span<const TextValue> values) {
    for (const TextValue& value : values) {
        const std::string placeholder = "{" + std::string(value.name) + "}";
        std::string filled;
        std::size_t from = 0;
        for (std::size_t at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, from)) {
            filled.append(text, from, at - from);
            filled.append(value.value);
            from = at + placeholder.size();
        }
        // A hit moves from past the placeholder, which is at least the two braces long, so zero
        // means there was none.
        if (from == 0) {
            continue;  // not in the text
        }
        filled.append(text, from, std::string::npos);
        text = std::move(filled);
    }
    return text;
}

std::string translate(std::string_view key, std::span<const TextValue> values) {
    // Read once, so that the sentence and the device words come from the same language even if
    // another thread changes the choice meanwhile.
    const std::string code = current_language();
    const LanguageCatalogue& catalogue = load_catalogue();
    const std::string device = lookup_text(catalogue, code, "device.win");
    const std::string device_title = lookup_text(catalogue, code, "device.title.win");
    std::vector<TextValue> pairs(values.begin(), values.end());
    // Added last: a caller's own "device" value is filled first and wins, and a "{device}" inside
    // a caller's value is still replaced. Names are case-sensitive, hence the two entries.
    pairs.push_back({"device", device});
    pairs.push_back({"Device", device_title});
    return fill_placeholders(lookup_system_text(catalogue, code, key), pairs);
}

std::string translate(std::string_view key, std::initializer_list<TextValue> values) {
    return translate(key, std::span<const TextValue>(values.begin(), values.size()));
}

}  // namespace mirevo
