#pragma once
// The desktop's appearance: its light or dark preference and its accent colour, as the
// settings portal (org.freedesktop.portal.Settings, namespace "org.freedesktop.appearance")
// gives them on the session bus. No portal, or a portal without these keys, is no error:
// the values stay unknown.
//
// Threads: created on the event-loop thread; `changed` runs there too, after a value changed.
// current() may be called from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace mirevo::platform {

struct Rgb {
    double r = 0;  // 0 to 1
    double g = 0;
    double b = 0;
    bool operator==(const Rgb&) const = default;
};

struct SystemAppearance {
    // "color-scheme": 0 no preference, 1 prefer dark, 2 prefer light; none: not told.
    std::optional<std::uint32_t> color_scheme;
    // "accent-color"; none: not told, or out of range (the portal's way of saying "unset").
    std::optional<Rgb> accent;
    bool operator==(const SystemAppearance&) const = default;
};

class AppearanceSource {
public:
    virtual ~AppearanceSource() = default;
    [[nodiscard]] virtual SystemAppearance current() const = 0;
};

// Reads the portal once and follows its SettingChanged signal; `changed` is called after each
// change of a value.
[[nodiscard]] std::unique_ptr<AppearanceSource> watch_appearance_portal(std::function<void()> changed);

}  // namespace mirevo::platform
