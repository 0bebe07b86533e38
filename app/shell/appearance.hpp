#pragma once
// The desktop's light or dark preference and accent colour for the pages. GTK 3 does not
// follow the desktop's colour scheme by itself, so the shell reads the settings portal (and
// falls back to the GTK theme's name), sets GTK's dark preference, which the web views'
// prefers-color-scheme follows, and hands the accent to the view. Changes while running
// are followed and announced with "changed".
//
// Threads: start_system_appearance on the event-loop thread; system_accent from any thread.
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/view_writers.hpp"
#include "platform/appearance.hpp"

namespace mirevo {

class Shell;

// The fixed step in OKLab lightness between the portal's one colour and the two shades.
inline constexpr double accent_lightness_step = 0.1;

// The two shades of one accent colour: `light`, for light mode, the colour made darker by the
// step; `dark`, for dark mode, made lighter; both as "#rrggbb", clipped to sRGB.
[[nodiscard]] Accent accent_shades(const platform::Rgb& colour);

// Dark when the portal prefers dark, light when it prefers light; otherwise the GTK theme's
// name decides ("Adwaita-dark", "Yaru:dark" are dark).
[[nodiscard]] bool prefers_dark(const platform::SystemAppearance& appearance, std::string_view gtk_theme);

// Starts following the desktop's appearance; once, before the windows load their pages.
void start_system_appearance(Shell& shell);

// The accent for the view; none while the desktop gives none.
[[nodiscard]] std::optional<Accent> system_accent();

}  // namespace mirevo
