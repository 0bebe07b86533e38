#include "app/shell/web_module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "app/install/user_layout.hpp"
#include "app/state/config.hpp"
#include "app/state/panic_hook.hpp"
#include "app/text/language.hpp"
#include "platform/child_environment.hpp"

namespace mirevo {
namespace {

// What hides the drivers from each probe. GDK_GL=disable stops GTK's probe; glvnd, the EGL
// loader, loads no driver from an empty list of driver files. Both are this process's own:
// the programs it starts (a URI's handler, a settings program, the next version) get the
// user's environment (platform::ChildEnvironment), and a variable the user set stays as it is.
struct GlProbeVariable {
    const char* name;
    const char* value;
};
constexpr GlProbeVariable gtk_gl_probe{"GDK_GL", "disable"};
constexpr GlProbeVariable egl_probe{"__EGL_VENDOR_LIBRARY_FILENAMES", ""};

class ShellWebHost final : public WebHost {
public:
    explicit ShellWebHost(Shell& shell) : shell_(shell) {}

    const CommandDispatch& dispatch() const noexcept override { return shell_.dispatch(); }
    UiEventSink& events() noexcept override { return shell_.events(); }
    bool on_main_thread() const noexcept override { return shell_.on_main_thread(); }
    void post_to_main(std::function<void()> work) noexcept override {
        try {
            shell_.post_to_main(std::move(work));
        } catch (...) {
            mirevo::report_panic("main", std::current_exception());
        }
    }
    void report_panic(const char* thread, std::exception_ptr error) noexcept override {
        mirevo::report_panic(thread, std::move(error));
    }
    void give_back_egl() noexcept override { platform::end_for_this_process(egl_probe.name); }
    void give_back_gtk_gl() noexcept override { platform::end_for_this_process(gtk_gl_probe.name); }
    std::string text(std::string_view key) const override { return translate(key); }

private:
    Shell& shell_;
};

std::string dl_error_text() {
    const char* text = dlerror();
    return text != nullptr ? std::string(text) : std::string("unknown error");
}

}  // namespace

void hide_gl_drivers() {
    for (const GlProbeVariable& variable : {gtk_gl_probe, egl_probe}) {
        (void)platform::set_for_this_process(variable.name, variable.value);
    }
}

void interpret_page_scripts() {
    // Read by the script engine of each process that WebKit starts, from its environment: the
    // engine's API sets options only in the process that calls it.
    (void)platform::set_for_this_process("JSC_useJIT", "false");
}

void no_memory_pressure_thread() {
    // Read by the engine in this process, when its first web context is made.
    (void)platform::set_for_this_process("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
}

std::unique_ptr<WebHost> make_web_host(Shell& shell) { return std::make_unique<ShellWebHost>(shell); }

namespace {

// `file`, when it is open, is what is loaded; `path` names it in every error.
std::expected<WebWindowsFactory, std::string> load_module_file(const std::filesystem::path& path, int file,
                                                               std::string_view build) {
    const std::string name = path.string();
    // dlopen searches the library path for a name without a slash: only a path is loaded.
    if (!path.is_absolute()) return std::unexpected("the windows' module " + name + " is not an absolute path");
    struct stat info {};
    if ((file >= 0 ? ::fstat(file, &info) : ::stat(name.c_str(), &info)) != 0) {
        return std::unexpected("the windows' module " + name + " is missing (" + std::strerror(errno) + ")");
    }
    // The held file by its descriptor: whatever has since been put at the path is not read.
    const std::string opened = file >= 0 ? "/proc/self/fd/" + std::to_string(file) : name;
    // Kept for the process's life: the engine's libraries are never unloaded.
    void* handle = dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // The loader names what it opened: the held file is named by its path.
        std::string said = dl_error_text();
        if (const auto at = said.find(opened); opened != name && at != std::string::npos) {
            said.replace(at, opened.size(), name);
        }
        return std::unexpected("the windows' module cannot be loaded: " + said);
    }
    (void)dlerror();
    void* symbol = dlsym(handle, web_module_entry_name);
    if (symbol == nullptr) {
        return std::unexpected("the windows' module " + name + " has no entry (" + dl_error_text() + ")");
    }
    const auto entry_of = reinterpret_cast<const WebModuleEntry* (*)() noexcept>(symbol);
    const WebModuleEntry* entry = entry_of();
    const std::string_view its_build = entry != nullptr && entry->build != nullptr ? entry->build : "";
    if (its_build != build) {
        return std::unexpected("the windows' module " + name + " is of another build (" + std::string(its_build) +
                               ", not " + std::string(build) + ")");
    }
    if (entry->create == nullptr) return std::unexpected("the windows' module " + name + " has no factory");
    return entry->create;
}

std::expected<std::filesystem::path, std::string> this_program_module_path() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected("this program's file cannot be found: " + error.message());
    // <tree>/bin/mirevo-desktop, or <build>/app/mirevo-desktop in a build tree.
    return install::web_module_in(program.parent_path().parent_path());
}

HeldWebModule& this_program_held_module() {
    static HeldWebModule held;
    return held;
}

}  // namespace

std::expected<WebWindowsFactory, std::string> load_web_module(const std::filesystem::path& path,
                                                             std::string_view build) {
    return load_module_file(path, -1, build);
}

HeldWebModule hold_web_module(std::filesystem::path path) {
    HeldWebModule held{std::move(path), platform::UniqueFd()};
    if (held.path.is_absolute()) held.file = platform::UniqueFd(::open(held.path.c_str(), O_RDONLY | O_CLOEXEC));
    return held;
}

std::expected<WebWindowsFactory, std::string> load_web_module(const HeldWebModule& held, std::string_view build) {
    return load_module_file(held.path, held.file.get(), build);
}

void hold_this_program_web_module() {
    if (auto path = this_program_module_path()) this_program_held_module() = hold_web_module(std::move(*path));
}

std::expected<WebWindowsFactory, std::string> this_program_web_module() {
    static std::optional<WebWindowsFactory> loaded;
    if (loaded) return *loaded;
    const std::string build = web_module_build(config::version());
    const HeldWebModule& held = this_program_held_module();
    auto made = [&]() -> std::expected<WebWindowsFactory, std::string> {
        if (held.file.get() >= 0) return load_web_module(held, build);
        auto path = this_program_module_path();
        if (!path) return std::unexpected(path.error());
        return load_web_module(*path, build);
    }();
    if (made) loaded = *made;
    return made;
}

}  // namespace mirevo
