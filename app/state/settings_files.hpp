#pragma once
// The app-data folder and the settings files in it: one small file per setting.
//
// An on/off setting is a marker file whose existence means "off" (or "done"); its content
// is ignored. Text settings are UTF-8 with surrounding white space ignored; a file that
// cannot be read, or is not UTF-8, counts as absent. Files are written whole, with no
// locking between processes; only "phones.bin" and "identity.bin" are replaced atomically,
// by the server. Only setup reads the text settings, once; after that memory is the truth
// and the commands keep file and memory in step.
//
// No state; any thread.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirevo {

// The app-data folder's name under $XDG_DATA_HOME; also the program's identifier.
inline constexpr std::string_view app_data_folder_name = "app.mirevo.desktop";

inline constexpr std::string_view language_file_name = "language";
inline constexpr std::string_view place_file_name = "place";
inline constexpr std::string_view name_file_name = "name";
inline constexpr std::string_view network_asked_file_name = "network-asked";
inline constexpr std::string_view notifications_off_file_name = "notifications-off";
inline constexpr std::string_view telemetry_off_file_name = "telemetry-off";
inline constexpr std::string_view telemetry_id_file_name = "telemetry-id";
inline constexpr std::string_view automatic_updates_off_file_name = "automatic-updates-off";
inline constexpr std::string_view warning_image_file_name = "warning.png";
// "phones.bin" and "identity.bin" are named by the store (phones_file_name, identity_file_name).

// The two icon places this build offers.
inline constexpr std::string_view place_tray = "tray";
inline constexpr std::string_view place_hidden = "hidden";

// Every settings file's path in one folder.
struct SettingsFiles {
    std::filesystem::path folder;
    std::filesystem::path language;
    std::filesystem::path place;
    std::filesystem::path name;
    std::filesystem::path network_asked;
    std::filesystem::path notifications_off;
    std::filesystem::path telemetry_off;
    std::filesystem::path telemetry_id;
    std::filesystem::path automatic_updates_off;
    std::filesystem::path warning_image;
    std::filesystem::path phones;
    std::filesystem::path identity;
};

[[nodiscard]] SettingsFiles settings_files(const std::filesystem::path& folder);

// $XDG_DATA_HOME/app.mirevo.desktop, with XDG_DATA_HOME defaulting to $HOME/.local/share
// (a relative or empty XDG_DATA_HOME is ignored, as the XDG rules ask). An error when
// neither names an absolute folder. Nothing is created.
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_folder(
    std::optional<std::string_view> xdg_data_home, std::optional<std::string_view> home);
// The same, from this process's environment.
[[nodiscard]] std::expected<std::filesystem::path, std::string> default_app_data_folder();

// Creates the folder with every missing parent (new folders get mode 0700). An existing
// folder is fine; anything else at the path is an error.
[[nodiscard]] std::expected<void, std::string> create_app_data_folder(const std::filesystem::path& folder);

// Whether the bytes are UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
[[nodiscard]] bool is_utf8(std::string_view text);

// Unicode white space (the White_Space property) removed from both ends. `text` must be UTF-8.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// The file's UTF-8 text, trimmed; none when it cannot be read or is not UTF-8.
[[nodiscard]] std::optional<std::string> read_text_setting(const std::filesystem::path& file);

// "hidden" when the trimmed text is exactly that, else "tray" (also without a file).
[[nodiscard]] std::string read_place(const std::filesystem::path& file);

// The file's text cleaned as set_pc_name cleans a name (control characters dropped, at most
// 64 characters, white space trimmed) when something is left, else `system_name`.
[[nodiscard]] std::string read_pc_name(const std::filesystem::path& file, std::string_view system_name);

// Whether something exists at the path (a marker may be any kind of file, even a folder).
[[nodiscard]] bool marker_exists(const std::filesystem::path& file);

// Whether something exists at the path; an error when that cannot be told (other than
// "no such file").
[[nodiscard]] std::expected<bool, std::string> path_exists(const std::filesystem::path& file);

// Writes the whole file with `content`, replacing what was there.
[[nodiscard]] std::expected<void, std::string> write_setting(const std::filesystem::path& file,
                                                             std::string_view content);
// Removes the file; one that is already gone counts as removed.
[[nodiscard]] std::expected<void, std::string> remove_setting(const std::filesystem::path& file);

// The telemetry distinct id: the trimmed content of "telemetry-id" when it is exactly 32
// bytes long (whatever those bytes are); otherwise `new_id()`, which is written to the file
// at once (a failed write is ignored and the id used anyway).
[[nodiscard]] std::string load_telemetry_id(const std::filesystem::path& file,
                                            const std::function<std::string()>& new_id);
// 16 bytes from the system random source as 32 lower-case hex digits.
[[nodiscard]] std::string new_telemetry_id();

// Writes the compiled-in toast picture to `file`, replacing any earlier one: the path when
// that worked, none when it failed.
[[nodiscard]] std::optional<std::filesystem::path> write_warning_image(const std::filesystem::path& file);

// The compiled-in toast picture: a 192 x 192 RGBA PNG, an amber disc with a dark
// exclamation mark.
[[nodiscard]] std::string_view warning_image_png() noexcept;

}  // namespace mirevo
