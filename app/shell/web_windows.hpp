#pragma once
// The two web-view windows, "main" and "flyout": created hidden from the compiled-in
// configuration when the engine starts, and released with it. Each window gets its web view
// and page at its first show: its own view (related to the other's when that one is built
// first, so that both share one web process) with its own user content manager, the bridge
// injected at document start and the front end served from the shell's secure scheme.
//
// They live in the windows' module (web_module.hpp), in the windows' process: this is their
// interface, which the program calls through its virtual functions (on a WindowsProxy).
//
// Threads: the event-loop thread only. Other threads emit through Shell::events().
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/shell/flyout_placement.hpp"
#include "app/shell/window_events.hpp"

namespace mirevo {

class WebHost;

// What the windows' GTK signal handlers call: the handler, if any, with the window's label
// and the event. A handler that throws is reported like a failed thread body and goes no
// further (the host's report): nothing may be thrown through GLib.
void deliver_window_event(WebHost& host, const std::function<void(std::string_view label, WindowEvent event)>& handler,
                          std::string_view label, WindowEvent event) noexcept;

struct WebWindowsOptions {
    // Test builds only: the main view is one that WebKitWebDriver may drive, handed to its
    // session when the session asks for a view.
    bool automation = false;
    // The window about to show, if any: its page starts loading before the windows are built,
    // so that the web process starts while they are (a view without its window yet).
    std::string first;
    // Run once that page's load has begun, before the windows are built: what restyles every
    // window (the dark preference) goes here, so that it is done once.
    std::function<void()> before_windows;
};

class WebWindows {
public:
    // Both windows, hidden. A window's view and page are built by its first show (or focus),
    // and by a WebDriver session's request for the main view (test builds): until then its
    // page listens to no event, and emit gives it none. In the windows' process (and the
    // tests); the program reaches them through a WindowsProxy.
    [[nodiscard]] static std::expected<std::unique_ptr<WebWindows>, std::string> create(WebHost& host,
                                                                                       WebWindowsOptions options);
    WebWindows(const WebWindows&) = delete;
    WebWindows& operator=(const WebWindows&) = delete;
    virtual ~WebWindows() = default;

    // To the listeners of the event in the target window, or in every window for none. A
    // window whose page does not listen to the event gets nothing.
    [[nodiscard]] virtual std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload,
                                                        std::optional<std::string_view> window) = 0;

    // Called for the window events that the handler acts on; the close request is always
    // turned into what the handler does (it never destroys a window).
    virtual void set_event_handler(std::function<void(std::string_view label, WindowEvent event)> handler) = 0;

    [[nodiscard]] virtual bool exists(std::string_view label) const = 0;
    virtual void show(std::string_view label) = 0;
    virtual void hide(std::string_view label) = 0;
    virtual void unminimise(std::string_view label) = 0;
    virtual void focus(std::string_view label) = 0;
    // None when the window does not exist.
    [[nodiscard]] virtual std::optional<bool> is_visible(std::string_view label) const = 0;
    [[nodiscard]] virtual std::optional<bool> is_minimised(std::string_view label) const = 0;
    [[nodiscard]] virtual std::optional<double> scale_factor(std::string_view label) const = 0;
    // Logical pixels.
    virtual void set_size(std::string_view label, double width, double height) = 0;
    // Physical pixels.
    virtual void set_position(std::string_view label, std::int32_t x, std::int32_t y) = 0;
    // Work areas in physical pixels: the monitor nearest to the window, and the primary one.
    [[nodiscard]] virtual std::optional<WorkArea> current_monitor(std::string_view label) const = 0;
    [[nodiscard]] virtual std::optional<WorkArea> primary_monitor() const = 0;
    // Moves the window with the pointer until the button is released.
    virtual void start_dragging(std::string_view label) = 0;
    // Test builds with MIREVO_TEST_DRAW_TIMES=1, for figures: prints on standard output the time
    // from `since` to the window's first draw of its loaded page (draw_report.hpp: "mirevo:
    // drawn <label> <ms>"). Nothing otherwise.
    virtual void time_first_draw(std::string_view label, std::chrono::steady_clock::time_point since) = 0;

    // The module's state of the windows.
    struct Impl;

protected:
    WebWindows() = default;
};

}  // namespace mirevo
