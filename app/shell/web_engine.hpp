#pragma once
// The web engine's life. The windows, with their web context, views and pages, are built the
// first time a window must show (the tray's click, the menu, a second start, a command), and
// released once both windows have been hidden for a while: the windows' process ends, and
// with it the engine's web and network processes, so that a program at rest costs what its
// hidden start does. A windows' process that ends of itself (a crash) is dropped, and the
// next show starts another. A page keeps nothing
// that the native side does not hold: a rebuilt page asks for the view and draws the same.
//
// Threads: the event-loop thread only.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell/web_module.hpp"
#include "app/shell/web_windows.hpp"
#include "app/shell/window_events.hpp"

namespace mirevo {

class Shell;

struct WebEngineOptions {
    WebWindowsOptions windows;
    // Where the windows come from; none: this program's windows' process, started at the
    // first show (windows_process.hpp).
    WebWindowsFactory factory = nullptr;
    // How long both windows stay hidden before the engine is released.
    std::chrono::milliseconds rest_after = std::chrono::minutes(3);
    // Built at once and never released (test builds: a WebKitWebDriver that starts the program
    // asks for a view before anything is shown).
    bool kept = false;
};

class WebEngine {
public:
    // How long after the engine comes to rest (the start, a release) the freed heap and the
    // pages of mapped files go back to the system, and how long after that they go back once
    // more: the script engine frees its last objects from timers of its own some seconds after
    // the release, and the code that it runs for them comes back into this process.
    static constexpr unsigned trim_after_release_seconds = 2;
    static constexpr unsigned trim_again_after_seconds = 10;

    // The handler gets every window event of whichever windows exist.
    WebEngine(Shell& shell, WebEngineOptions options,
              std::function<void(std::string_view label, WindowEvent event)> handler);
    WebEngine(const WebEngine&) = delete;
    WebEngine& operator=(const WebEngine&) = delete;
    ~WebEngine();

    // The windows while the engine runs; null at rest.
    [[nodiscard]] WebWindows* windows() const noexcept { return windows_.get(); }
    // The windows, built now if the engine is at rest (the page of `label`, when given, first);
    // null only when they cannot be built (said on standard error).
    WebWindows* windows_to_show(std::string_view label = {});
    // Whether the release is due at the end of the rest time.
    [[nodiscard]] bool release_pending() const noexcept { return rest_timer_ != 0; }

private:
    void on_event(std::string_view label, WindowEvent event);
    void watch_rest();
    void release();
    void on_windows_ended(const std::string& reason);
    void drop_windows();
    void trim_at_rest();
    void trim_after(unsigned seconds);

    Shell& shell_;
    std::unique_ptr<WebHost> host_;  // what the windows reach of the program
    WebEngineOptions options_;
    std::function<void(std::string_view, WindowEvent)> handler_;
    std::unique_ptr<WebWindows> windows_;
    unsigned rest_timer_ = 0;  // GLib source id; 0 for none
    unsigned trim_timer_ = 0;  // the next trim at rest; 0 for none
    bool trim_again_ = false;  // whether another trim follows the next
    bool windows_ended_ = false;  // the windows' process ended of itself: the windows go
    unsigned drop_source_ = 0;    // GLib source that drops them; 0 for none
};

// The options of this build: the rest time of three minutes, which test builds take from
// MIREVO_TEST_ENGINE_IDLE_SECONDS, and (test builds) MIREVO_TEST_ENGINE_AT_START=1 keeps the
// engine from the start.
[[nodiscard]] WebEngineOptions program_engine_options();

}  // namespace mirevo
