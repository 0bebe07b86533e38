// Keyboard layouts as the XKB groups of an X display.
//
// One connection serves every query, on a thread of its own ("mv-layouts"): it reads the
// layouts, the current group and the input focus once, then keeps them up to date from the
// server's notifications (XKB state, names and new keyboards, and the focus events of the root
// window), and sleeps in between. Whether anything has the focus changes only when the focus
// goes to or comes from None, and every such change reaches the root window: its
// FocusIn/FocusOut are the signal to read the focus again, with no periodic read.
// The phone sessions' queries answer from that copy without touching the X server; a
// switch is handed to the thread, which locks the group and reads the state back before
// the switch returns, so that keys sent after it are typed in the new layout.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/xkb_layouts.hpp"
#include "platform/named_thread.hpp"

namespace mirevo::platform {
namespace {

using namespace std::chrono_literals;

// How long a switch waits for the layout thread.
constexpr auto kSwitchWait = 1000ms;

struct KeyboardFree {
    void operator()(XkbDescPtr keyboard) const { XkbFreeKeyboard(keyboard, 0, True); }
};

std::expected<Display*, std::string> open_xkb_display(const std::string& name, std::atomic<int>* counter) {
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    int reason = 0;
    Display* display = XkbOpenDisplay(name.empty() ? nullptr : name.c_str(), nullptr, nullptr, &major, &minor, &reason);
    if (display) {
        if (counter) ++*counter;
        return display;
    }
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

// What the queries answer from.
struct LayoutState {
    std::vector<std::optional<std::string>> group_locales;  // per group; none without a name
    unsigned group = 0;
    bool focused = false;
};

class XkbKeyboardLayouts final : public KeyboardLayouts {
public:
    XkbKeyboardLayouts(Display* display, int xkb_event) : display_(display), xkb_event_(xkb_event) {
        XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask);
        constexpr unsigned long keyboard_events = XkbNewKeyboardNotifyMask;
        XkbSelectEvents(display_, XkbUseCoreKbd, keyboard_events, keyboard_events);
        XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbNamesNotify, XkbSymbolsNameMask | XkbGroupNamesMask,
                              XkbSymbolsNameMask | XkbGroupNamesMask);
        XSelectInput(display_, DefaultRootWindow(display_), FocusChangeMask);
        read_layouts();
        read_group();
        read_focus();
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }

    ~XkbKeyboardLayouts() override {
        thread_.request_stop();
        wake();
        thread_.join();
        if (wake_ >= 0) ::close(wake_);
        XCloseDisplay(display_);
    }

    std::optional<std::string> current_keyboard_layout() const override {
        std::lock_guard lock(mutex_);
        if (!state_.focused || state_.group >= state_.group_locales.size()) return std::nullopt;
        return state_.group_locales[state_.group];
    }

    std::vector<std::string> list_keyboard_layouts() const override {
        std::vector<std::string> names;
        std::lock_guard lock(mutex_);
        for (const auto& locale : state_.group_locales)
            if (locale) names.push_back(*locale);
        return without_repeated_neighbours(std::move(names));
    }

    bool switch_keyboard_layout(const std::string& locale) override {
        const std::uint16_t language = locale_language_id(locale);
        if (language == 0) return false;
        std::unique_lock lock(mutex_);
        std::optional<unsigned> group;
        for (unsigned g = 0; g < state_.group_locales.size() && !group; ++g) {
            const auto& name = state_.group_locales[g];
            if (name && locale_language_id(*name) == language) group = g;
        }
        if (!group || !state_.focused) return false;
        const std::uint64_t ticket = ++switches_asked_;
        wanted_group_ = *group;
        lock.unlock();
        wake();
        lock.lock();
        const bool served = switched_.wait_for(lock, kSwitchWait, [&] { return switches_done_ >= ticket; });
        return served && last_switch_sent_;
    }

private:
    void wake() const {
        const std::uint64_t one = 1;
        if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    }

    // --- On the layout thread (and in the constructor, before it starts).

    void read_layouts() {
        std::vector<std::optional<std::string>> locales;
        for (const auto& layout : group_layouts(display_)) locales.push_back(locale_for_xkb_layout(layout));
        std::lock_guard lock(mutex_);
        state_.group_locales = std::move(locales);
    }
    void read_group() {
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return;
        std::lock_guard lock(mutex_);
        state_.group = state.group;
    }
    void read_focus() {
        const bool focused = has_focus(display_);
        std::lock_guard lock(mutex_);
        state_.focused = focused;
    }

    void handle_events() {
        bool layouts = false, focus = false;
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == FocusIn || event.type == FocusOut) {
                focus = true;
            } else if (event.type == xkb_event_) {
                const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
                if (xkb.any.xkb_type == XkbStateNotify) {
                    std::lock_guard lock(mutex_);
                    state_.group = static_cast<unsigned>(xkb.state.group);
                } else if (xkb.any.xkb_type == XkbNewKeyboardNotify || xkb.any.xkb_type == XkbNamesNotify) {
                    layouts = true;
                }
            }
        }
        if (layouts) {
            read_layouts();
            read_group();
        }
        if (focus) read_focus();
    }

    void serve_switch() {
        std::optional<unsigned> group;
        std::uint64_t ticket = 0;
        {
            std::lock_guard lock(mutex_);
            if (switches_done_ == switches_asked_) return;
            group = wanted_group_;
            ticket = switches_asked_;
        }
        const bool sent = XkbLockGroup(display_, XkbUseCoreKbd, *group) == True;
        XSync(display_, False);
        read_group();
        {
            std::lock_guard lock(mutex_);
            last_switch_sent_ = sent;
            switches_done_ = ticket;
        }
        switched_.notify_all();
    }

    void serve(std::stop_token stop) {
        prepare_named_thread("mv-layouts");
        while (!stop.stop_requested()) {
            serve_switch();
            handle_events();
            if (XPending(display_) > 0) continue;  // read along with a reply meanwhile
            XFlush(display_);
            // Until the server sends something or a switch or the stop wakes the thread.
            pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                (void)!::read(wake_, &count, sizeof count);
            }
        }
    }

    Display* display_;
    int xkb_event_;
    int wake_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable switched_;
    LayoutState state_;
    std::optional<unsigned> wanted_group_;
    std::uint64_t switches_asked_ = 0;
    std::uint64_t switches_done_ = 0;
    bool last_switch_sent_ = false;
    std::jthread thread_;  // last: it starts once everything above is there
};

}  // namespace

std::expected<std::shared_ptr<KeyboardLayouts>, std::string> create_xkb_keyboard_layouts(
    const std::string& display_name, std::atomic<int>* connections_for_tests) {
    auto display = open_xkb_display(display_name, connections_for_tests);
    if (!display) return std::unexpected(display.error());
    int opcode = 0, xkb_event = 0, xkb_error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    XkbQueryExtension(*display, &opcode, &xkb_event, &xkb_error, &major, &minor);
    return std::make_shared<XkbKeyboardLayouts>(*display, xkb_event);
}

}  // namespace mirevo::platform
