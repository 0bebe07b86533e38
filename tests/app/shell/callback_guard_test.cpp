// The tray's and the windows' GLib callbacks hand their clicks, menu choices and window
// events to the program through these functions; a handler that throws must be reported and
// stop there, never reach GLib (which would end the program).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/shell/tray_icon.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/web_module.hpp"
#include "app/shell/web_windows.hpp"
#include "app/state/panic_hook.hpp"

namespace mirevo {
namespace {

struct Panic {
    std::string thread;
    std::string payload;
};

// Collects the panics reported while it lives.
class PanicLog {
public:
    // The hook captures this, so the object must stay where it is; the deleted copy operations
    // also rule out moves.
    PanicLog() {
        set_panic_hook([this](std::string_view thread, std::exception_ptr error) {
            panics.push_back({std::string(thread), panic_payload(error)});
        });
    }
    // Without this the hook would go on pointing at a destroyed log.
    ~PanicLog() { set_panic_hook(nullptr); }
    PanicLog(const PanicLog&) = delete;
    PanicLog& operator=(const PanicLog&) = delete;
    std::vector<Panic> panics;
};

// What a handler does once it has recorded its call.
enum class Then { Returns, ThrowsError, ThrowsAnything };

// Handlers call this last, after recording what they saw, so a throwing handler still leaves its
// record. The thrown int does not derive from std::exception, so catching only that type would let
// it through.
void finish(Then then) {
    if (then == Then::ThrowsError) throw std::logic_error("broken invariant");
    if (then == Then::ThrowsAnything) throw 7;
}

struct Case {
    const char* name;
    bool has_handler;
    Then then;
    std::optional<std::string> payload;  // the panic reported, if any
};

// An exception without a message, such as the int, is reported with the fixed text "panic".
const std::vector<Case> cases{
    {"no handler", false, Then::Returns, std::nullopt},
    {"returns", true, Then::Returns, std::nullopt},
    {"throws an error", true, Then::ThrowsError, "broken invariant"},
    {"throws anything", true, Then::ThrowsAnything, "panic"},
};

// Expects exactly one panic when the case has a payload and none otherwise. The early return also
// keeps the empty optional from being dereferenced. A failed ASSERT leaves only this helper, and
// the calling loop goes on.
void expect_panics(const Case& c, const PanicLog& log) {
    if (!c.payload) {
        EXPECT_TRUE(log.panics.empty()) << c.name;
        return;
    }
    ASSERT_EQ(log.panics.size(), 1U) << c.name;
    EXPECT_EQ(log.panics[0].thread, "main") << c.name;
    EXPECT_EQ(log.panics[0].payload, *c.payload) << c.name;
}

TEST(CallbackGuard, TrayClicksReachTheHandlerAndNoExceptionLeaves) {
    // Keeps just the rectangle's width, as an optional, so that a missing rectangle differs from
    // one of any size. The defaulted comparison lets whole vectors be compared.
    struct Seen {
        TrayButton button;
        ClickPhase phase;
        std::optional<double> width;
        RectUnits units;
        bool operator==(const Seen&) const = default;
    };
    for (const Case& c : cases) {
        PanicLog log;
        std::vector<Seen> seen;
        // Without a handler on_click stays an empty std::function. Calling one throws
        // bad_function_call, which would show up as a panic where none is expected.
        TrayHandlers handlers;
        if (c.has_handler) {
            handlers.on_click = [&](const TrayClick& click, std::optional<TrayRect> rect, RectUnits units) {
                seen.push_back({click.button, click.phase, rect ? std::optional(rect->width) : std::nullopt, units});
                finish(c.then);
            };
        }
        deliver_tray_click(handlers, TrayClick{TrayButton::Middle, ClickPhase::Release}, TrayRect{10, 20, 24, 24},
                           RectUnits::Physical);
        // A click whose handler threw does not keep the next one from arriving.
        deliver_tray_click(handlers, TrayClick{TrayButton::Left, ClickPhase::Press}, std::nullopt, RectUnits::Logical);
        // Both clicks are expected even from a throwing handler: first the middle release with
        // width 24 from {10, 20, 24, 24}, then the left press with no rectangle.
        const std::vector<Seen> both{{TrayButton::Middle, ClickPhase::Release, 24.0, RectUnits::Physical},
                                     {TrayButton::Left, ClickPhase::Press, std::nullopt, RectUnits::Logical}};
        EXPECT_EQ(seen, c.has_handler ? both : std::vector<Seen>{}) << c.name;
        // Two clicks give two panics, while expect_panics wants one. Dropping the second leaves
        // the first to be checked.
        if (c.payload) {
            ASSERT_EQ(log.panics.size(), 2U) << c.name;
            log.panics.pop_back();
        }
        expect_panics(c, log);
    }
}

TEST(CallbackGuard, TrayMenuChoicesReachTheHandlerAndNoExceptionLeaves) {
    for (const Case& c : cases) {
        PanicLog log;
        std::vector<std::string> seen;
        TrayHandlers handlers;
        if (c.has_handler) {
            handlers.on_menu = [&](std::string_view id) {
                // Copies the id into a string, since the view is only known to be valid during the
                // call.
                seen.emplace_back(id);
                finish(c.then);
            };
        }
        deliver_tray_menu(handlers, "quit");
        EXPECT_EQ(seen, c.has_handler ? std::vector<std::string>{"quit"} : std::vector<std::string>{}) << c.name;
        expect_panics(c, log);
    }
}

TEST(CallbackGuard, WindowEventsReachTheHandlerAndNoExceptionLeaves) {
    // Declared before the host, so it is destroyed after it. One host serves all the cases, while
    // the log and the handler are new in each turn.
    Shell shell;
    const std::unique_ptr<WebHost> host = make_web_host(shell);  // the windows' report is the program's
    for (const Case& c : cases) {
        PanicLog log;
        std::vector<std::string> seen;
        std::function<void(std::string_view, WindowEvent)> handler;
        if (c.has_handler) {
            handler = [&](std::string_view label, WindowEvent event) {
                // Label and event are joined into one string, such as "flyout/" plus the event's
                // number. The expected text uses the same cast, so renumbering the enum does not
                // break the test.
                seen.push_back(std::string(label) + "/" + std::to_string(static_cast<int>(event)));
                finish(c.then);
            };
        }
        deliver_window_event(*host, handler, "flyout", WindowEvent::FocusLost);
        const std::string expected = "flyout/" + std::to_string(static_cast<int>(WindowEvent::FocusLost));
        EXPECT_EQ(seen, c.has_handler ? std::vector<std::string>{expected} : std::vector<std::string>{}) << c.name;
        expect_panics(c, log);
    }
}

}  // namespace
}  // namespace mirevo
