#pragma once
// An X client of the tests: a full-screen window that has the input focus and the pointer
// in its middle, and reads back the key and button events that reach it, as an application
// would read them.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace mirevo::testing {

struct Seen {
    int type = 0;             // KeyPress, KeyRelease, ButtonPress, ButtonRelease
    unsigned detail = 0;      // keycode or button
    KeySym keysym = NoSymbol; // the key's first keysym when the event was read
    bool operator==(const Seen&) const = default;
};

inline void PrintTo(const Seen& s, std::ostream* os) {
    static const char* names[] = {"", "", "KeyPress", "KeyRelease", "ButtonPress", "ButtonRelease"};
    *os << "{" << (s.type >= 2 && s.type <= 5 ? names[s.type] : "?") << ", " << s.detail << ", 0x" << std::hex
        << s.keysym << std::dec << "}";
}

// A full-screen window that has the input focus and the pointer in its middle. It follows
// keymap changes the way toolkits do, through XKB's map notifications, so that it reads a key
// as an application would.
class TestWindow {
public:
    static constexpr int kWidth = 640, kHeight = 480;

    explicit TestWindow(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {
        if (display_ == nullptr) return;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                                PointerMotionMask | StructureNotifyMask;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, kWidth, kHeight, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(display_, window_);
        XEvent event;
        do XWindowEvent(display_, window_, StructureNotifyMask, &event);
        while (event.type != MapNotify);
        int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        XkbQueryExtension(display_, &opcode, &xkb_event_, &error_base, &major, &minor);
        XkbSelectEvents(display_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XWarpPointer(display_, None, window_, 0, 0, 0, 0, kWidth / 2, kHeight / 2);
        XSync(display_, True);  // drops the motion of the warp
    }
    ~TestWindow() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

    // The next `count` key and button events, or fewer when none comes for `quiet`.
    std::vector<Seen> take(std::size_t count, std::chrono::milliseconds quiet = std::chrono::seconds(3)) {
        std::vector<Seen> seen;
        while (seen.size() < count && wait_for_event(quiet)) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == KeyPress || event.type == KeyRelease) {
                seen.push_back({event.type, event.xkey.keycode, looked_up_keysym(event.xkey)});
            } else if (event.type == ButtonPress || event.type == ButtonRelease) {
                seen.push_back({event.type, event.xbutton.button, NoSymbol});
            } else if (event.type == xkb_event_) {
                auto& xkb = reinterpret_cast<XkbEvent&>(event);
                if (xkb.any.xkb_type == XkbMapNotify) XkbRefreshKeyboardMapping(&xkb.map);
            }
        }
        return seen;
    }

    // The pointer position of the first motion event that reaches (x, y), if one does.
    bool pointer_reaches(int x, int y, std::chrono::milliseconds quiet = std::chrono::seconds(3)) {
        while (wait_for_event(quiet)) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == MotionNotify && event.xmotion.x == x && event.xmotion.y == y) return true;
        }
        return false;
    }

    // Events still queued that were not asked for: none is expected after each case.
    std::vector<Seen> rest() { return take(100, std::chrono::milliseconds(200)); }

private:
    bool wait_for_event(std::chrono::milliseconds timeout) {
        if (XPending(display_) > 0) return true;
        pollfd p{ConnectionNumber(display_), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        return XPending(display_) > 0 || wait_for_event(timeout);
    }

    // What a client makes of the key event, as it reads it: its keymap as of the last
    // mapping change it has seen, and the event's modifier state.
    static KeySym looked_up_keysym(XKeyEvent& event) {
        char text[16];
        KeySym keysym = NoSymbol;
        XLookupString(&event, text, sizeof text, &keysym, nullptr);
        return keysym;
    }

    Display* display_;
    Window window_ = 0;
    int xkb_event_ = -1;
};

}  // namespace mirevo::testing
