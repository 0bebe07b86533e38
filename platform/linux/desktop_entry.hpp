#pragma once
// The few Desktop Entry rules that the autostart entry needs: the string escapes, the
// [Desktop Entry] group's keys, and rewriting its Exec line in place.
#include <string>
#include <string_view>

#include "platform/autostart.hpp"

namespace mirevo::platform {

// A value as a Desktop Entry string: '\' becomes "\\", line break "\n", tab "\t", carriage
// return "\r", and a leading blank "\s" (readers drop blanks after the '=').
[[nodiscard]] std::string escape_desktop_string(std::string_view value);
// The reverse: "\s", "\n", "\t", "\r" and "\\" undone; any other backslash stays as it is.
[[nodiscard]] std::string unescape_desktop_string(std::string_view value);

// Exec, Hidden and X-GNOME-Autostart-enabled of the [Desktop Entry] group; keys of other
// groups, localised keys ("Exec[de]") and comments are ignored; a later key wins. Booleans
// are "true"/"1" and "false"/"0"; anything else leaves that key unset.
[[nodiscard]] AutostartEntry parse_autostart_entry(std::string_view text);

// A new entry of the program that runs `exec`.
[[nodiscard]] std::string new_autostart_entry(std::string_view exec);

// `text` with the Exec line of its [Desktop Entry] group set to `exec`: the first Exec line
// is replaced, later ones dropped, and one is added at the group's end when it has none.
// Every other line stays as it was. Text without that group gives new_autostart_entry.
[[nodiscard]] std::string with_exec(std::string_view text, std::string_view exec);

}  // namespace mirevo::platform
