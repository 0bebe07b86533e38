#pragma once
// The windows' module: the web-engine side of the program (the windows, their views, the
// bridge and the scheme handler) in a shared module of its own, mirevo-web.so, the only file
// linked against WebKitGTK. The program loads it the first time a window must show, so that
// a program at rest maps none of the engine's libraries, and never unloads it (the engine's
// libraries cannot be unloaded safely; their pages go back at rest, see WebEngine).
//
//   <tree>/bin/mirevo-desktop
//   <tree>/lib/mirevo-desktop/mirevo-web.so     (install::web_module_in)
//
// The boundary is this header. The program calls the windows through WebWindows's virtual
// functions; the module reaches the program only through the WebHost it is handed, and
// shares no code with it: its own copies of the stateless helpers (the assets, the bridge's
// texts, the command reply) are linked in, while the program's state (its event sink, its
// loop, the panic report, the environment it set for itself) stays the program's. No
// exception crosses in either direction: the module's entry answers errors as values.
//
// Threads: the event-loop thread only.
#include <expected>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell/shell.hpp"
#include "app/shell/web_windows.hpp"
#include "platform/unique_fd.hpp"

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
    // The GL driver that hide_gl_drivers hid, given back: to EGL once the engine has opened it
    // for this process (the web process, started by the first load, needs it), and to GTK's
    // probe once the pages are loading.
    virtual void give_back_egl() noexcept = 0;
    virtual void give_back_gtk_gl() noexcept = 0;
    // The text of `key` in the user's language (what the windows show natively).
    [[nodiscard]] virtual std::string text(std::string_view key) const = 0;
};

// This process draws nothing with GL, yet GTK probes GLX when it opens the display and the
// engine opens EGL with its first web view, each mapping the system's GL driver with its shader
// compiler (about 20 MiB). The views paint in software into shared memory (see create), so
// only the web process, which the engine does not let run without EGL, needs the driver.
// Called before gtk_init, while the process has one thread (it changes the environment), this
// hides the drivers from both probes; the first page built gives EGL back before it loads,
// and GTK's probe once it is loading (WebHost::give_back_egl, give_back_gtk_gl), so that the
// web process gets the driver (without GTK's own probe). The programs this one starts,
// before or after, get the user's environment unchanged (platform::ChildEnvironment). A
// variable that the user set is left as it is.
void hide_gl_drivers();

// The pages' scripts run in the script engine's interpreter, without its JIT compilers: a
// web process without them costs about 10 MiB less, the pages' scripts are small and run
// mostly once, and their first draws are no slower. Set for this process and so for the
// engine's processes, which it starts; the programs it starts otherwise get the user's
// environment (platform::ChildEnvironment), and a value the user set is kept. Called while
// the process has one thread, as hide_gl_drivers.
void interpret_page_scripts();

// The engine starts, with its first web context, a thread in this process that reads the
// system's memory use every one to five seconds to tell its web processes of memory
// pressure, and never ends it: after the windows are released it would wake on for the rest
// of the program's life with no web process to tell. It is not started (the engine's own
// WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=1, which also leaves the web processes without their
// own handling of memory pressure): they run only while a window shows and a little after,
// with two small pages. Set for this process only, as interpret_page_scripts; a value the
// user set is kept.
void no_memory_pressure_thread();

// The program's host over its Shell.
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

// What the module's one exported function answers. `build` says which program it belongs
// to: the version and the interface number below, so a module of another version or of an
// older interface is refused before anything of it is called.
struct WebModuleEntry {
    const char* build;
    WebWindowsFactory create;
};
inline constexpr const char* web_module_entry_name = "mirevo_web_module";
inline constexpr int web_module_interface = 2;
// "<version>/<interface>", e.g. "1.1.0/2".
[[nodiscard]] inline std::string web_module_build(std::string_view version) {
    return std::string(version) + "/" + std::to_string(web_module_interface);
}

// Program side. Loads the module at `path` (RTLD_NOW, so that a symbol it lacks is an error
// now and not a crash later) and checks that it is of `build`: its factory, or an error that
// names the path. A module that was loaded and refused stays mapped (never unloaded).
[[nodiscard]] std::expected<WebWindowsFactory, std::string> load_web_module(const std::filesystem::path& path,
                                                                           std::string_view build);

// A module's file held open, so that the file it was when held is the one loaded later: a
// package upgrade while the program runs puts the next version's module in its place (a new
// file renamed over the old one), and the running program must still load its own. Not held
// when the file cannot be opened (missing): the load then looks at the path.
struct HeldWebModule {
    std::filesystem::path path;
    platform::UniqueFd file;
};
[[nodiscard]] HeldWebModule hold_web_module(std::filesystem::path path);
// The held file's module, checked as load_web_module checks it; the error names the path.
[[nodiscard]] std::expected<WebWindowsFactory, std::string> load_web_module(const HeldWebModule& held,
                                                                           std::string_view build);

// Holds this program's module from its start (called once, before the first show): see
// HeldWebModule.
void hold_this_program_web_module();
// This program's module: beside its own file (/proc/self/exe, never the working folder or
// the environment), of its own version; the file held at the start when there is one.
// Loaded once; a failure is tried again at the next call (a module put back in place is then
// found).
[[nodiscard]] std::expected<WebWindowsFactory, std::string> this_program_web_module();

}  // namespace mirevo

extern "C" {
// The module's entry: never null.
const mirevo::WebModuleEntry* mirevo_web_module() noexcept;
}
