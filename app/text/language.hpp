#pragma once
// The user's language choice, the language in effect, and `translate`.
//
// The choice lives in one process-wide state behind a reader-writer lock; any thread may
// read it. Only the start-up (load_language_choice) and the language command
// (store_language_choice) write it.
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirevo {

// "system", or one of the eight codes. The state starts with "system".
inline constexpr std::string_view default_language_choice = "system";

// Reads an environment variable: its value, or none when it is not set.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;

// The supported code that the user's locale names, else "en". The locale is the first
// non-empty of LANGUAGE (its first entry only), LC_ALL, LC_MESSAGES and LANG, cut before
// its first "_", "-", "." or "@" and lower-cased (pt_BR.UTF-8 gives pt; C and POSIX, like
// every unsupported language, give en). Only the first named language counts.
[[nodiscard]] std::string language_from_locale(const EnvironmentReader& environment);

// language_from_locale of the process environment, read anew on every call, so that a
// change of locale applies to the next text.
[[nodiscard]] std::string system_language();

// A copy of the stored choice.
[[nodiscard]] std::string language_choice();

// The language in effect now: the choice when it is a supported code, system_language()
// when it is "system", and "en" for anything else.
[[nodiscard]] std::string current_language();

// Start-up: reads the settings file "language", trims white space and takes the text as
// the choice when it is a supported code, else "system" (also for a missing or unreadable
// file). Remembers the file's path for store_language_choice.
void load_language_choice(const std::filesystem::path& file);

// Accepts "system" or a supported code, else fails with "Unknown language " followed by
// `choice`. Under the write lock it writes the code into the language file, or removes
// the file for "system" (a file that is already gone is no error), and only then replaces
// the choice; a failed write keeps the old choice and answers the system's error text.
// Before load_language_choice has named a file only the choice changes.
[[nodiscard]] std::expected<void, std::string> store_language_choice(std::string_view choice);

// One placeholder value of `translate`: the name without braces ("name", "pc", "url").
struct TextValue {
    std::string_view name;
    std::string_view value;
};

// Replaces, for each pair in order, every "{name}" of the running text with the value.
// Plain text: a value that holds the placeholder of a later pair is filled by that pair;
// a placeholder that no pair names stays as written.
[[nodiscard]] std::string fill_placeholders(std::string text, std::span<const TextValue> values);

// The key's text in the current language, this system's ".linux" twin first where the table
// has one (lookup_system_text), with the caller's values filled in, followed by "{device}"
// and "{Device}" (the texts of "device.win" and "device.title.win").
[[nodiscard]] std::string translate(std::string_view key, std::span<const TextValue> values);
[[nodiscard]] std::string translate(std::string_view key,
                                    std::initializer_list<TextValue> values = {});

}  // namespace mirevo
