// The XTest backend: input faked into one X display. Built only where X11 and XTest are found.
//
// Typed text. A character is typed on a keycode that has no keysym of its own (a spare
// keycode), bound to the character's keysym for the time it is needed. Four rules keep that
// honest on a desktop whose X server outlives the program:
// - Every keycode the sink binds is recorded in a property of the root window, with the
//   sink's own (unmapped) holder window as the owner. The sink gives its keycodes back when
//   it is released; a start takes back the keycodes that an earlier run left bound, but only
//   those whose owner is gone and that still hold the keysym recorded for them, so the
//   user's own bindings are never touched.
// - The sink follows the server's keymap: a map change that is not the sink's own, or a new
//   keyboard (setxkbmap, a layout switch of the desktop), makes it read its keycodes again
//   before the next character, and bind again what was lost.
// - A keycode keeps its character for at least `hold` after its last press, since a client
//   looks the keysym up when it reads the event, which may be late. When every spare keycode
//   was used within that time, the call is not sent and asks to be sent again later.
// - Caps Lock would turn "a" into "A": it is unlocked around each typed character and
//   locked again after it.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/linux/evdev_keymap.hpp"
#include "platform/linux/input_backends.hpp"

namespace mirevo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The X server's keycodes of a Linux keymap are the evdev codes moved up by 8.
constexpr int kEvdevKeycodeOffset = 8;

// Core pointer buttons: the wheel is four buttons, one click per notch.
constexpr unsigned kButtonLeft = 1, kButtonMiddle = 2, kButtonRight = 3;
constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

// Root window property: triples of 32-bit values (holder window, keycode, keysym), appended
// as keycodes are bound; for one holder and keycode the last triple counts.
constexpr const char* kBorrowedProperty = "_MIREVO_BORROWED_KEYCODES";

std::optional<KeySym> keysym_for(char32_t c) {
    switch (c) {
        case 0x08: return XK_BackSpace;
        case 0x09: return XK_Tab;
        case 0x0A:
        case 0x0D: return XK_Return;
        case 0x1B: return XK_Escape;
        case 0x7F: return XK_Delete;
        default: break;
    }
    if (c < 0x20 || (c >= 0x80 && c < 0xA0) || c > 0x10FFFF) return std::nullopt;
    if (c < 0x100) return static_cast<KeySym>(c);  // Latin-1 keysyms are the code points
    return static_cast<KeySym>(0x01000000 | c);   // the Unicode keysym range
}

bool is_high_surrogate(std::uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(std::uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

bool is_text_press(const InputRecord& record) {
    const auto* key = std::get_if<KeyboardInput>(&record);
    return key != nullptr && (key->flags & key_flag::unicode) != 0 && (key->flags & key_flag::key_up) == 0;
}

struct Borrowed {
    unsigned long holder = 0;
    unsigned long keycode = 0;
    unsigned long keysym = 0;
};

// The keyboard mapping of the whole keycode range, as one read.
class KeyboardMapping {
public:
    KeyboardMapping(Display* display, int min_keycode, int max_keycode) : min_(min_keycode) {
        const int count = max_keycode - min_keycode + 1;
        syms_ = XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode), count, &per_keycode_);
        count_ = syms_ != nullptr ? count : 0;
    }
    ~KeyboardMapping() {
        if (syms_ != nullptr) XFree(syms_);
    }
    KeyboardMapping(const KeyboardMapping&) = delete;
    KeyboardMapping& operator=(const KeyboardMapping&) = delete;

    bool has(int keycode) const { return keycode >= min_ && keycode < min_ + count_; }
    // No keysym at any level or group.
    bool empty(int keycode) const { return holds_only(keycode, NoSymbol); }
    // Every keysym of the keycode is `keysym` or none (for NoSymbol: all none).
    bool holds_only(int keycode, KeySym keysym) const {
        if (!has(keycode)) return false;
        const KeySym* syms = syms_ + (keycode - min_) * per_keycode_;
        return std::all_of(syms, syms + per_keycode_, [keysym](KeySym s) { return s == NoSymbol || s == keysym; });
    }

private:
    int min_;
    int count_ = 0;
    int per_keycode_ = 0;
    KeySym* syms_ = nullptr;
};

class XTestSink final : public InputSink {
public:
    XTestSink(Display* display, std::shared_ptr<uinput::DeviceFactory> pad_factory, XTestOptions options,
              int xkb_event)
        : display_(display), pads_(std::move(pad_factory)), options_(options), xkb_event_(xkb_event) {
        XDisplayKeycodes(display_, &min_keycode_, &max_keycode_);
        root_ = DefaultRootWindow(display_);
        borrowed_atom_ = XInternAtom(display_, kBorrowedProperty, False);
        // The keymap is followed through XKB's notifications on this connection.
        constexpr unsigned long map_events = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
        XkbSelectEvents(display_, XkbUseCoreKbd, map_events, map_events);

        take_back_keycodes_left_bound();
        // Made after the take-back, so that a holder id of a gone client that this
        // connection happens to be given again is never taken for a live one.
        holder_ = XCreateWindow(display_, root_, -1, -1, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, 0,
                                nullptr);
        find_spare_keycodes();
        XSync(display_, False);
    }

    ~XTestSink() override {
        // Keys still held down by a character go up before their keycode is given back, and
        // the last characters keep their keys for their hold: a client may not have read
        // them yet (at most `hold`, inside the quit's wait for the input thread).
        for (const auto& [unit, keycode] : typed_) XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
        std::optional<Clock::time_point> last;
        for (const auto& spare : spares_)
            if (spare.last_use && (!last || *spare.last_use > *last)) last = spare.last_use;
        if (last) {
            XFlush(display_);
            std::this_thread::sleep_until(*last + options_.hold);
        }
        for (auto& spare : spares_)
            if (spare.keysym != NoSymbol) unbind(spare.keycode);
        XGrabServer(display_);
        auto entries = latest_entries(read_borrowed());
        std::erase_if(entries, [this](const Borrowed& e) { return e.holder == holder_; });
        write_borrowed(entries);
        XUngrabServer(display_);
        XDestroyWindow(display_, holder_);
        XSync(display_, False);
        XCloseDisplay(display_);
    }

    SendResult send_inputs(std::span<const InputRecord> records) override {
        SendResult result;
        if (records.empty()) return result;
        const bool typing = std::any_of(records.begin(), records.end(), is_text_press);
        if (typing) {
            follow_server();
            if (const auto wait = wait_for_free_keys(records)) {
                result.retry_after = *wait;
                return result;
            }
        }
        const bool unlock = typing && caps_locked();
        if (unlock) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, 0);
        for (const auto& record : records) {
            const bool done = std::holds_alternative<KeyboardInput>(record)
                                  ? key(std::get<KeyboardInput>(record))
                                  : mouse(std::get<MouseInput>(record));
            ++(done ? result.accepted : result.unsupported);
        }
        if (unlock) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, LockMask);
        XFlush(display_);
        return result;
    }

    std::expected<void, std::string> plug_in_pad(std::uint64_t owner) override { return pads_.plug_in(owner); }
    std::expected<void, std::string> submit_pad(std::uint64_t owner, const PadReport& report) override {
        return pads_.submit(owner, report);
    }
    void unplug_pad(std::uint64_t owner) override { pads_.unplug(owner); }
    std::string_view backend() const override { return "xtest"; }

private:
    struct Spare {
        KeyCode keycode;
        KeySym keysym = NoSymbol;              // what it is bound to now
        std::optional<Clock::time_point> last_use;  // the last press typed on it
    };

    // --- The record of borrowed keycodes.

    std::vector<Borrowed> read_borrowed() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<Borrowed> entries;
        if (XGetWindowProperty(display_, root_, borrowed_atom_, 0, 1L << 20, False, XA_INTEGER, &type, &format, &count,
                               &after, &data) != Success)
            return entries;
        if (data != nullptr && type == XA_INTEGER && format == 32) {
            const auto* values = reinterpret_cast<const long*>(data);  // format 32 arrives as longs
            for (unsigned long i = 0; i + 2 < count; i += 3)
                entries.push_back({static_cast<unsigned long>(values[i]) & 0xFFFFFFFFul,
                                   static_cast<unsigned long>(values[i + 1]) & 0xFFFFFFFFul,
                                   static_cast<unsigned long>(values[i + 2]) & 0xFFFFFFFFul});
        }
        if (data != nullptr) XFree(data);
        return entries;
    }

    // One entry per holder and keycode, the last one given.
    static std::vector<Borrowed> latest_entries(const std::vector<Borrowed>& entries) {
        std::map<std::pair<unsigned long, unsigned long>, unsigned long> latest;
        for (const auto& e : entries) latest[{e.holder, e.keycode}] = e.keysym;
        std::vector<Borrowed> out;
        for (const auto& [key, keysym] : latest) out.push_back({key.first, key.second, keysym});
        return out;
    }

    void write_borrowed(const std::vector<Borrowed>& entries) {
        if (entries.empty()) {
            XDeleteProperty(display_, root_, borrowed_atom_);
            return;
        }
        std::vector<long> values;
        for (const auto& e : entries) {
            values.push_back(static_cast<long>(e.holder));
            values.push_back(static_cast<long>(e.keycode));
            values.push_back(static_cast<long>(e.keysym));
        }
        XChangeProperty(display_, root_, borrowed_atom_, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
        appended_ = 0;
    }

    void record_borrowed(KeyCode keycode, KeySym keysym) {
        const long entry[3] = {static_cast<long>(holder_), keycode, static_cast<long>(keysym)};
        XChangeProperty(display_, root_, borrowed_atom_, XA_INTEGER, 32, PropModeAppend,
                        reinterpret_cast<const unsigned char*>(entry), 3);
        // Appending needs no read; now and then the record is written again without the
        // entries that later ones replaced.
        if (++appended_ > 4 * options_.spare_keycodes + 16) compact_borrowed();
    }

    void compact_borrowed() {
        XGrabServer(display_);
        auto entries = latest_entries(read_borrowed());
        std::erase_if(entries, [this](const Borrowed& e) { return e.holder == holder_; });
        for (const auto& spare : spares_)
            if (spare.keysym != NoSymbol) entries.push_back({holder_, spare.keycode, spare.keysym});
        write_borrowed(entries);
        XUngrabServer(display_);
    }

    // Keycodes that a run which is gone left bound, still holding what it bound them to,
    // lose their keysym again, so that they count as spare below.
    void take_back_keycodes_left_bound() {
        XGrabServer(display_);
        const auto entries = latest_entries(read_borrowed());
        if (!entries.empty()) {
            std::set<unsigned long> alive;
            Window root_return = None, parent = None;
            Window* children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(display_, root_, &root_return, &parent, &children, &count) != 0 && children != nullptr) {
                alive.insert(children, children + count);
                XFree(children);
            }
            const KeyboardMapping mapping(display_, min_keycode_, max_keycode_);
            std::vector<Borrowed> kept;
            for (const auto& e : entries) {
                if (alive.contains(e.holder)) {
                    kept.push_back(e);  // another running sink's
                } else if (mapping.holds_only(static_cast<int>(e.keycode), e.keysym)) {
                    unbind(static_cast<KeyCode>(e.keycode));
                }
                // Otherwise the keycode was changed since, by the user or a layout: it is theirs.
            }
            write_borrowed(kept);
        }
        XUngrabServer(display_);
    }

    // --- Spare keycodes.

    bool is_modifier(XModifierKeymap* modifiers, KeyCode keycode) const {
        if (modifiers == nullptr) return false;
        const auto* begin = modifiers->modifiermap;
        const auto* end = begin + 8 * modifiers->max_keypermod;
        return std::find(begin, end, keycode) != end;
    }

    // Keycodes without any keysym that no modifier uses, up to the limit.
    void find_spare_keycodes() {
        const KeyboardMapping mapping(display_, min_keycode_, max_keycode_);
        XModifierKeymap* modifiers = XGetModifierMapping(display_);
        for (int keycode = min_keycode_; keycode <= max_keycode_ && spares_.size() < options_.spare_keycodes;
             ++keycode) {
            const auto code = static_cast<KeyCode>(keycode);
            if (!mapping.empty(keycode) || is_modifier(modifiers, code)) continue;
            if (std::any_of(spares_.begin(), spares_.end(), [code](const Spare& s) { return s.keycode == code; }))
                continue;
            spares_.push_back(Spare{code, NoSymbol, std::nullopt});
        }
        if (modifiers != nullptr) XFreeModifiermap(modifiers);
    }

    // Reads the spare keycodes again after a map change that was not this sink's: one that
    // lost its keysym is unbound, one that holds something else now is no spare any more,
    // and new spares are looked for in their place.
    void read_spares_again() {
        map_changed_ = false;
        {
            const KeyboardMapping mapping(display_, min_keycode_, max_keycode_);
            std::erase_if(spares_, [&mapping](Spare& spare) {
                if (mapping.empty(spare.keycode)) {
                    spare.keysym = NoSymbol;
                    return false;
                }
                return spare.keysym == NoSymbol || !mapping.holds_only(spare.keycode, spare.keysym);
            });
        }
        find_spare_keycodes();
        compact_borrowed();
    }

    // Asked of the server each time, not followed through its notifications: those of this
    // sink's own unlock and lock may arrive one now and one later, and the first alone
    // would say unlocked while the lock is on again.
    bool caps_locked() const {
        XkbStateRec state{};
        return XkbGetState(display_, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask) != 0;
    }

    // Reads what the server said since the last call, without waiting: changes of the keymap.
    void follow_server() {
        while (XEventsQueued(display_, QueuedAfterReading) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != xkb_event_) continue;
            const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
            switch (xkb.any.xkb_type) {
                case XkbNewKeyboardNotify: map_changed_ = true; break;
                case XkbMapNotify:
                    if ((xkb.map.changed & XkbKeySymsMask) != 0)
                        note_map_change(xkb.map.first_key_sym, xkb.map.num_key_syms, xkb.any.serial);
                    break;
                default: break;
            }
        }
        if (map_changed_) read_spares_again();
    }

    // A notification of this sink's own change comes back with the serial of the request
    // that made it, for that one keycode; anything else that touches a spare keycode is
    // somebody else's change.
    void note_map_change(int first, int count, unsigned long serial) {
        if (count == 1) {
            const auto own = own_changes_.find(static_cast<KeyCode>(first));
            if (own != own_changes_.end() && own->second == serial) return;
        }
        const int last = first + count - 1;
        if (std::any_of(spares_.begin(), spares_.end(),
                        [first, last](const Spare& s) { return s.keycode >= first && s.keycode <= last; }))
            map_changed_ = true;
    }

    void change_mapping(KeyCode keycode, const KeySym* syms, int count) {
        own_changes_[keycode] = NextRequest(display_);
        XChangeKeyboardMapping(display_, keycode, count, const_cast<KeySym*>(syms), 1);
    }
    void unbind(KeyCode keycode) {
        const KeySym none = NoSymbol;
        change_mapping(keycode, &none, 1);
    }

    // --- Typing.

    bool keycode_in_range(int keycode) const { return keycode >= min_keycode_ && keycode <= max_keycode_; }

    bool is_free(const Spare& spare, Clock::time_point now) const {
        return !spare.last_use || now - *spare.last_use >= options_.hold;
    }

    // How long until enough keycodes are free for the characters of this call that are not
    // bound yet; none when they are free now (or when no keycode could ever take them: those
    // characters are unsupported).
    std::optional<std::chrono::milliseconds> wait_for_free_keys(std::span<const InputRecord> records) const {
        std::set<KeySym> typed;
        std::optional<std::uint16_t> high = pending_high_;
        for (const auto& record : records) {
            if (!is_text_press(record)) continue;
            const std::uint16_t unit = std::get<KeyboardInput>(record).scan;
            if (is_high_surrogate(unit)) {
                high = unit;
                continue;
            }
            char32_t c = unit;
            if (is_low_surrogate(unit)) {
                if (!high) continue;
                c = 0x10000 + ((static_cast<char32_t>(*high) - 0xD800) << 10) + (unit - 0xDC00);
            }
            high.reset();
            if (const auto keysym = keysym_for(c)) typed.insert(*keysym);
        }
        std::size_t needed = 0;
        for (const KeySym keysym : typed)
            if (std::none_of(spares_.begin(), spares_.end(), [keysym](const Spare& s) { return s.keysym == keysym; }))
                ++needed;
        if (needed == 0) return std::nullopt;

        const auto now = Clock::now();
        std::vector<Clock::time_point> busy;  // last uses of the keycodes that may be lent again
        std::size_t free = 0;
        for (const auto& spare : spares_) {
            if (typed.contains(spare.keysym)) continue;
            if (is_free(spare, now)) {
                ++free;
            } else {
                busy.push_back(*spare.last_use);
            }
        }
        if (free >= needed || free + busy.size() < needed) return std::nullopt;
        std::sort(busy.begin(), busy.end());
        const auto at = busy[needed - free - 1] + options_.hold;
        return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(at - now));
    }

    bool key(const KeyboardInput& in) {
        const bool press = (in.flags & key_flag::key_up) == 0;
        if ((in.flags & key_flag::unicode) != 0) return text_unit(in.scan, press);
        const auto key = (in.flags & key_flag::scan_code) != 0
                             ? evdev_key_for_scan_code(in.scan, (in.flags & key_flag::extended_key) != 0)
                             : evdev_key_for_virtual_key(in.virtual_key);
        if (!key) return false;
        const int keycode = *key + kEvdevKeycodeOffset;
        if (!keycode_in_range(keycode)) return false;
        XTestFakeKeyEvent(display_, static_cast<unsigned>(keycode), press ? True : False, CurrentTime);
        return true;
    }

    // A character is a press and a release of one unit, or of a surrogate pair (high press,
    // high release, low press, low release), which is typed at the low unit's press.
    bool text_unit(std::uint16_t unit, bool press) {
        if (is_high_surrogate(unit)) {
            if (press) pending_high_ = unit;
            return true;
        }
        if (!press) {
            const auto it = typed_.find(unit);
            if (it != typed_.end()) {
                XTestFakeKeyEvent(display_, it->second, False, CurrentTime);
                typed_.erase(it);
            }
            return true;
        }
        char32_t c = unit;
        if (is_low_surrogate(unit)) {
            if (!pending_high_) return false;
            c = 0x10000 + ((static_cast<char32_t>(*pending_high_) - 0xD800) << 10) + (unit - 0xDC00);
        }
        pending_high_.reset();
        const auto keysym = keysym_for(c);
        if (!keysym) return false;
        const auto keycode = bind(*keysym);
        if (!keycode) return false;
        XTestFakeKeyEvent(display_, *keycode, True, CurrentTime);
        typed_[unit] = *keycode;
        return true;
    }

    // A spare keycode that gives `keysym` at every level and in every group (one group, which
    // the other groups wrap to): the one that has it already, else one that is free (never
    // used first, then the least recently used).
    std::optional<KeyCode> bind(KeySym keysym) {
        const auto now = Clock::now();
        auto it = std::find_if(spares_.begin(), spares_.end(), [keysym](const Spare& s) { return s.keysym == keysym; });
        if (it == spares_.end()) {
            it = spares_.end();
            for (auto candidate = spares_.begin(); candidate != spares_.end(); ++candidate) {
                if (!is_free(*candidate, now)) continue;
                if (it == spares_.end() || !candidate->last_use ||
                    (it->last_use && *candidate->last_use < *it->last_use))
                    it = candidate;
                if (!it->last_use) break;
            }
            if (it == spares_.end()) return std::nullopt;
            const KeySym syms[2] = {keysym, keysym};
            change_mapping(it->keycode, syms, 2);
            it->keysym = keysym;
            record_borrowed(it->keycode, keysym);
        }
        it->last_use = now;
        return it->keycode;
    }

    bool mouse(const MouseInput& in) {
        constexpr std::uint32_t not_here = mouse_flag::absolute | 0x0080 | 0x0100;  // absolute, X buttons
        if ((in.flags & not_here) != 0) return false;
        if ((in.flags & mouse_flag::move) != 0 && (in.dx != 0 || in.dy != 0))
            XTestFakeRelativeMotionEvent(display_, in.dx, in.dy, CurrentTime);
        struct Button {
            std::uint32_t flag;
            unsigned button;
            Bool press;
        };
        static constexpr Button kButtons[] = {
            {mouse_flag::left_down, kButtonLeft, True},     {mouse_flag::left_up, kButtonLeft, False},
            {mouse_flag::right_down, kButtonRight, True},   {mouse_flag::right_up, kButtonRight, False},
            {mouse_flag::middle_down, kButtonMiddle, True}, {mouse_flag::middle_up, kButtonMiddle, False},
        };
        for (const auto& b : kButtons)
            if ((in.flags & b.flag) != 0) XTestFakeButtonEvent(display_, b.button, b.press, CurrentTime);
        if ((in.flags & mouse_flag::wheel) != 0)
            clicks(take_wheel_notches(wheel_rest_, in.mouse_data), kWheelUp, kWheelDown);
        else if ((in.flags & mouse_flag::hwheel) != 0)
            clicks(take_wheel_notches(hwheel_rest_, in.mouse_data), kWheelRight, kWheelLeft);
        return true;
    }

    void clicks(std::int32_t notches, unsigned positive, unsigned negative) {
        const unsigned button = notches > 0 ? positive : negative;
        for (std::int32_t i = 0; i < std::abs(notches); ++i) {
            XTestFakeButtonEvent(display_, button, True, CurrentTime);
            XTestFakeButtonEvent(display_, button, False, CurrentTime);
        }
    }

    Display* display_;
    UinputPads pads_;
    XTestOptions options_;
    int xkb_event_;
    Window root_ = None;
    Window holder_ = None;
    Atom borrowed_atom_ = None;
    int min_keycode_ = 0;
    int max_keycode_ = 0;
    std::vector<Spare> spares_;
    std::map<KeyCode, unsigned long> own_changes_;  // keycode -> serial of the last change made
    std::size_t appended_ = 0;
    bool map_changed_ = false;
    std::map<std::uint16_t, KeyCode> typed_;  // text unit held down -> its keycode
    std::optional<std::uint16_t> pending_high_;
    std::int64_t wheel_rest_ = 0;
    std::int64_t hwheel_rest_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<InputSink>, std::string> create_xtest_sink(
    const std::string& display_name, std::shared_ptr<uinput::DeviceFactory> pad_factory, XTestOptions options) {
    Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (display == nullptr) {
        const char* env = std::getenv("DISPLAY");
        const std::string name = !display_name.empty() ? display_name : (env != nullptr && *env ? env : "");
        return std::unexpected(name.empty() ? std::string("DISPLAY is not set") : "cannot open X display " + name);
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(display);
        return std::unexpected("the X display has no XTest extension");
    }
    int opcode = 0, xkb_event = 0, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &opcode, &xkb_event, &xkb_error, &xkb_major, &xkb_minor)) {
        XCloseDisplay(display);
        return std::unexpected("the X display has no keyboard extension");
    }
    return std::make_unique<XTestSink>(display, std::move(pad_factory), options, xkb_event);
}

}  // namespace mirevo::platform
