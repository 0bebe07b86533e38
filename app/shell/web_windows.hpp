#pragma once
// The two web-view windows, "main" and "flyout": created hidden from the compiled-in
// configuration when the engine starts, and released with it. Each window gets its web view
// and page at its first show: its own view (related to the other's when that one is built
// first, so that both share one web process) with its own user content manager, the bridge
// injected at document start and the front end served from the shell's secure scheme.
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

class Shell;

// What the windows' GTK signal handlers call: the handler, if any, with the window's label
// and the event. A handler that throws is reported like a failed thread body and goes no
// further: nothing may be thrown through GLib.
void deliver_window_event(const std::function<void(std::string_view label, WindowEvent event)>& handler,
                          std::string_view label, WindowEvent event) noexcept;

// This process draws nothing with GL, yet GTK probes GLX when it opens the display and the
// engine opens EGL with its first web view, each mapping the system's GL driver with its shader
// compiler (about 20 MiB). The views paint in software into shared memory (see create), so
// only the web process, which the engine does not let run without EGL, needs the driver.
// Called before gtk_init, while the process has one thread (it changes the environment), this
// hides the drivers from both probes; the first page built gives EGL back before it loads, and
// GTK's probe once it is loading, so that the web process gets the driver (without GTK's own
// probe). The programs this one starts, before or after, get the user's environment
// unchanged (platform::ChildEnvironment). A variable that the user set is left as it is.
void hide_gl_drivers();

// The pages' scripts run in the script engine's interpreter, without its JIT compilers: a
// web process without them costs about 10 MiB less, the pages' scripts are small and run
// mostly once, and their first draws are no slower. Set for this process and so for the
// engine's processes, which it starts; the programs it starts otherwise get the user's
// environment (platform::ChildEnvironment), and a value the user set is kept. Called while
// the process has one thread, as hide_gl_drivers.
void interpret_page_scripts();

struct WebWindowsOptions {
    // Test builds only: the main view is one that WebKitWebDriver may drive, handed to its
    // session when the session asks for a view.
    bool automation = false;
};

class WebWindows {
public:
    // Both windows, hidden. A window's view and page are built by its first show (or focus),
    // and by a WebDriver session's request for the main view (test builds): until then its
    // page listens to no event, and emit gives it none.
    [[nodiscard]] static std::expected<std::unique_ptr<WebWindows>, std::string> create(Shell& shell,
                                                                                       WebWindowsOptions options);
    WebWindows(const WebWindows&) = delete;
    WebWindows& operator=(const WebWindows&) = delete;
    ~WebWindows();

    // To the listeners of the event in the target window, or in every window for none. A
    // window whose page does not listen to the event gets nothing.
    [[nodiscard]] std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload,
                                                        std::optional<std::string_view> window);

    // Called for the window events that the handler acts on; the close request is always
    // turned into what the handler does (it never destroys a window).
    void set_event_handler(std::function<void(std::string_view label, WindowEvent event)> handler);

    [[nodiscard]] bool exists(std::string_view label) const;
    void show(std::string_view label);
    void hide(std::string_view label);
    void unminimise(std::string_view label);
    void focus(std::string_view label);
    // None when the window does not exist.
    [[nodiscard]] std::optional<bool> is_visible(std::string_view label) const;
    [[nodiscard]] std::optional<bool> is_minimised(std::string_view label) const;
    [[nodiscard]] std::optional<double> scale_factor(std::string_view label) const;
    // Logical pixels.
    void set_size(std::string_view label, double width, double height);
    // Physical pixels.
    void set_position(std::string_view label, std::int32_t x, std::int32_t y);
    // Work areas in physical pixels: the monitor nearest to the window, and the primary one.
    [[nodiscard]] std::optional<WorkArea> current_monitor(std::string_view label) const;
    [[nodiscard]] std::optional<WorkArea> primary_monitor() const;
    // Moves the window with the pointer until the button is released.
    void start_dragging(std::string_view label);
    // Test builds with MIREVO_TEST_DRAW_TIMES=1, for figures: prints on standard output the time
    // from `since` to the window's first draw once its page has loaded ("mirevo: drawn <label>
    // <ms>"). Nothing otherwise.
    void time_first_draw(std::string_view label, std::chrono::steady_clock::time_point since);

    struct Impl;

private:
    explicit WebWindows(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mirevo
