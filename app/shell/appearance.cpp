/*
 * Follows the desktop's colour scheme and accent colour and passes them to GTK and the windows.
 * `start_system_appearance` begins the watch and applies the current values once, silently; each
 * later change runs `apply` again and emits "changed". The accent is kept as two ready hex shades
 * in a shared state, from which `system_accent` returns a copy under the lock.
 */
#include "app/shell/appearance.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "app/shell/shell.hpp"

namespace mirevo {
namespace {

// The sRGB curve is a straight line near black and a power above it. The thresholds of the two
// functions are one point seen from either side: 0.04045 / 12.92 is about 0.0031308.
double to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double to_gamma(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }

// sRGB to OKLab and back (Björn Ottosson's matrices).
std::array<double, 3> oklab(const platform::Rgb& colour) {
    const double r = to_linear(colour.r), g = to_linear(colour.g), b = to_linear(colour.b);
    const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
            1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
            0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

platform::Rgb srgb(const std::array<double, 3>& lab) {
    const double l = std::pow(lab[0] + 0.3963377774 * lab[1] + 0.2158037573 * lab[2], 3);
    const double m = std::pow(lab[0] - 0.1055613458 * lab[1] - 0.0638541728 * lab[2], 3);
    const double s = std::pow(lab[0] - 0.0894841775 * lab[1] - 1.2914855480 * lab[2], 3);
    // A lightness shift can push a channel outside what sRGB can show; it is cut to 0..1, which
    // may alter the hue a little.
    const auto clip = [](double c) { return std::clamp(to_gamma(std::clamp(c, 0.0, 1.0)), 0.0, 1.0); };
    return {clip(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s),
            clip(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s),
            clip(-0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s)};
}

std::string hex(const platform::Rgb& colour) {
    // The clamp keeps the value within two hex digits, so "#", six digits and the closing null
    // fill `text` exactly. 0.5 becomes 127.5, rounds to 128 and prints as 80.
    const auto byte = [](double c) { return static_cast<unsigned>(std::lround(std::clamp(c, 0.0, 1.0) * 255.0)); };
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", byte(colour.r), byte(colour.g), byte(colour.b));
    return text;
}

platform::Rgb shifted(const platform::Rgb& colour, double step) {
    auto lab = oklab(colour);
    // Only the lightness moves; the two colour axes stay. A lightness of 0.95 raised by 0.1 stops
    // at 1.
    lab[0] = std::clamp(lab[0] + step, 0.0, 1.0);
    return srgb(lab);
}

struct State {
    std::mutex mutex;
    std::optional<Accent> accent;
    std::unique_ptr<platform::AppearanceSource> source;
};

// Built on first use, and the same object for each caller.
State& state() {
    static State shared;
    return shared;
}

std::string gtk_theme_name() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return {};
    gchar* name = nullptr;
    // `g_object_get` returns a newly allocated copy of the string, which must be freed here.
    g_object_get(settings, "gtk-theme-name", &name, nullptr);
    std::string theme = name != nullptr ? name : "";
    g_free(name);
    return theme;
}

void apply(Shell* shell, bool announce) {
    State& shared = state();
    const platform::SystemAppearance now = shared.source ? shared.source->current() : platform::SystemAppearance{};
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_object_set(settings, "gtk-application-prefer-dark-theme", prefers_dark(now, gtk_theme_name()) ? TRUE : FALSE,
                     nullptr);
    }
    {
        // Stored before "changed" goes out, so a window that reads the accent in answer gets the
        // new one. Without a system accent the old shades are cleared.
        std::lock_guard lock(shared.mutex);
        shared.accent = now.accent ? std::optional<Accent>(accent_shades(*now.accent)) : std::nullopt;
    }
    if (announce && shell != nullptr) (void)shell->events().emit("changed", nullptr, std::nullopt);
}

}  // namespace

Accent accent_shades(const platform::Rgb& colour) {
    // The darker shade comes first, the lighter second.
    return Accent{hex(shifted(colour, -accent_lightness_step)), hex(shifted(colour, accent_lightness_step))};
}

// A scheme of 1 or 2 decides alone; otherwise the theme's name does. "Adwaita-dark" and
// "Adwaita:dark" count as dark, "Darkly" does not, since only the ending is compared.
bool prefers_dark(const platform::SystemAppearance& appearance, std::string_view gtk_theme) {
    if (appearance.color_scheme == 1U) return true;
    if (appearance.color_scheme == 2U) return false;
    std::string name(gtk_theme);
    // `std::tolower` is undefined for negative values, hence the `unsigned char`.
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name.ends_with("-dark") || name.ends_with(":dark") || name.ends_with("_dark");
}

void start_system_appearance(Shell& shell) {
    State& shared = state();
    // A later call changes nothing, even with another shell.
    if (shared.source) return;
    // The watch keeps this pointer and is itself held in the static state, so the shell must
    // outlive any change it reports.
    Shell* target = &shell;
    shared.source = platform::watch_appearance_portal([target] { apply(target, true); });
    apply(target, false);
}

std::optional<Accent> system_accent() {
    State& shared = state();
    std::lock_guard lock(shared.mutex);
    return shared.accent;
}

}  // namespace mirevo
