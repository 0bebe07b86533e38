#pragma once
// The windows' module: the web-engine side of the program (the windows, their views, the
// bridge and the scheme handler), the only code linked against WebKitGTK. It runs in a
// process of its own, the windows' process (windows_process.hpp), which the program starts
// the first time a window must show and which ends when the windows are released: a program
// whose windows have rested maps none of the engine's libraries.
//
// The boundary is this header. The program calls the windows through WebWindows's virtual
// functions (in the windows' process's stead, a WindowsProxy); the module reaches the program
// only through the WebHost it is handed (there, a WindowsServer). Tests build the module in
// their own process, over the program's host (make_web_host). No exception crosses in either
// direction.
//
// Threads: the event-loop thread only.
#include <cstdint>
#include <expected>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell/shell.hpp"
#include "app/shell/web_windows.hpp"

namespace mirevo {

// What the windows call in the program.
class WebHost {
public:
    virtual ~WebHost() = default;
    [[nodiscard]] virtual const CommandDispatch& dispatch() const noexcept = 0;
    // Shell::events
    [[nodiscard]] virtual UiEventSink& events() noexcept = 0;
    [[nodiscard]] virtual bool on_main_thread() const noexcept = 0;
    // Shell::post_to_main: `work` runs later on the event-loop thread; it must not throw.
    virtual void post_to_main(std::function<void()> work) noexcept = 0;
    // A panic caught in the module, reported as run_thread_body reports one.
    virtual void report_panic(const char* thread, std::exception_ptr error) noexcept = 0;
    // The GL driver that hide_gl_drivers hid (engine_environment.hpp), given back: to EGL
    // once the engine has opened it for this process (the web process, started by the first
    // load, needs it), and to GTK's probe once the pages are loading.
    virtual void give_back_egl() noexcept = 0;
    virtual void give_back_gtk_gl() noexcept = 0;
    // The text of `key` in the user's language (what the windows show natively).
    [[nodiscard]] virtual std::string text(std::string_view key) const = 0;
    // The data element of a page's first answers (first_draw.hpp), for the page at
    // `page_path` of `window`: `done` gets it, now or later from the loop, or never when the
    // program has gone (the page then asks for itself).
    virtual void first_data(std::string_view page_path, std::string_view window,
                            std::function<void(std::string element)> done) = 0;
    // The X server's time of the user's action that the windows are acting on (a tray click
    // that shows a window), for the window manager's focus rules; 0 for none.
    [[nodiscard]] virtual std::uint32_t event_time() const noexcept = 0;
};

// The program's host over its Shell, for windows built in the program's own process (tests).
[[nodiscard]] std::unique_ptr<WebHost> make_web_host(Shell& shell);

// Runs `body` and keeps a panic inside the module: it goes to the host's report. The
// module's counterpart of run_thread_body.
inline void run_module_body(WebHost& host, const char* name, const std::function<void()>& body) noexcept {
    try {
        body();
    } catch (...) {
        host.report_panic(name, std::current_exception());
    }
}

using WebWindowsMade = std::expected<std::unique_ptr<WebWindows>, std::string>;
using WebWindowsFactory = WebWindowsMade (*)(WebHost& host, const WebWindowsOptions& options) noexcept;

// The build that a windows' process must be of to serve this program: the version and the
// number of the interface between the two ("<version>/<interface>", e.g. "1.1.0/3"), so that
// a process of another version or of an older interface is refused before it is used.
inline constexpr int web_module_interface = 3;
[[nodiscard]] inline std::string web_module_build(std::string_view version) {
    return std::string(version) + "/" + std::to_string(web_module_interface);
}

}  // namespace mirevo
