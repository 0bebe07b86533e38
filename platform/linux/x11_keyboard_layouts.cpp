// Keyboard layouts as the XKB groups of an X display. The display is opened for each call
// and closed again, so that the phone sessions and the input thread never share a
// connection and a restarted X server is simply found again.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <memory>

#include "platform/linux/xkb_layouts.hpp"

namespace mirevo::platform {
namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

struct KeyboardFree {
    void operator()(XkbDescPtr keyboard) const { XkbFreeKeyboard(keyboard, 0, True); }
};

std::expected<DisplayHandle, std::string> open_xkb_display(const std::string& name) {
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    int reason = 0;
    Display* display = XkbOpenDisplay(name.empty() ? nullptr : name.c_str(), nullptr, nullptr, &major, &minor, &reason);
    if (display) return DisplayHandle(display);
    switch (reason) {
        case XkbOD_BadLibraryVersion:
        case XkbOD_BadServerVersion: return std::unexpected("the X display's keyboard extension does not fit");
        case XkbOD_NonXkbServer: return std::unexpected("the X display has no keyboard extension");
        default: return std::unexpected("no X display");
    }
}

// The layout of each group, as many as the keyboard has.
std::vector<std::string> group_layouts(Display* display) {
    std::unique_ptr<XkbDescRec, KeyboardFree> keyboard(XkbAllocKeyboard());
    if (!keyboard) return {};
    if (XkbGetControls(display, XkbAllControlsMask, keyboard.get()) != Success || !keyboard->ctrls) return {};
    if (XkbGetNames(display, XkbSymbolsNameMask, keyboard.get()) != Success || !keyboard->names) return {};
    const Atom symbols = keyboard->names->symbols;
    if (symbols == None) return {};
    char* text = XGetAtomName(display, symbols);
    if (!text) return {};
    auto layouts = xkb_group_layouts(text);
    XFree(text);
    layouts.resize(keyboard->ctrls->num_groups);
    return layouts;
}

bool has_focus(Display* display) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return focus != None;
}

class XkbKeyboardLayouts final : public KeyboardLayouts {
public:
    explicit XkbKeyboardLayouts(std::string display_name) : display_name_(std::move(display_name)) {}

    std::optional<std::string> current_keyboard_layout() const override {
        const auto display = open_xkb_display(display_name_);
        if (!display || !has_focus(display->get())) return std::nullopt;
        XkbStateRec state{};
        if (XkbGetState(display->get(), XkbUseCoreKbd, &state) != Success) return std::nullopt;
        const auto layouts = group_layouts(display->get());
        if (state.group >= layouts.size()) return std::nullopt;
        return locale_for_xkb_layout(layouts[state.group]);
    }

    std::vector<std::string> list_keyboard_layouts() const override {
        const auto display = open_xkb_display(display_name_);
        if (!display) return {};
        std::vector<std::string> names;
        for (const auto& layout : group_layouts(display->get()))
            if (auto locale = locale_for_xkb_layout(layout)) names.push_back(std::move(*locale));
        return without_repeated_neighbours(std::move(names));
    }

    bool switch_keyboard_layout(const std::string& locale) override {
        const std::uint16_t language = locale_language_id(locale);
        if (language == 0) return false;
        const auto display = open_xkb_display(display_name_);
        if (!display) return false;
        const auto layouts = group_layouts(display->get());
        for (unsigned group = 0; group < layouts.size(); ++group) {
            const auto name = locale_for_xkb_layout(layouts[group]);
            if (!name || locale_language_id(*name) != language) continue;
            if (!has_focus(display->get())) return false;
            const bool sent = XkbLockGroup(display->get(), XkbUseCoreKbd, group) == True;
            XSync(display->get(), False);
            return sent;
        }
        return false;
    }

private:
    std::string display_name_;
};

}  // namespace

std::expected<std::shared_ptr<KeyboardLayouts>, std::string> create_xkb_keyboard_layouts(
    const std::string& display_name) {
    auto display = open_xkb_display(display_name);
    if (!display) return std::unexpected(display.error());
    return std::make_shared<XkbKeyboardLayouts>(display_name);
}

}  // namespace mirevo::platform
