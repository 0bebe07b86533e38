#include "app/shell/engine_environment.hpp"

#include "platform/child_environment.hpp"

namespace mirevo {
namespace {

// What hides the drivers from each probe. GDK_GL=disable stops GTK's probe; glvnd, the EGL
// loader, loads no driver from an empty list of driver files.
struct GlProbeVariable {
    const char* name;
    const char* value;
};
constexpr GlProbeVariable gtk_gl_probe{"GDK_GL", "disable"};
constexpr GlProbeVariable egl_probe{"__EGL_VENDOR_LIBRARY_FILENAMES", ""};

}  // namespace

void hide_gl_drivers() {
    for (const GlProbeVariable& variable : {gtk_gl_probe, egl_probe}) {
        (void)platform::set_for_this_process(variable.name, variable.value);
    }
}

void give_back_egl_probe() noexcept { platform::end_for_this_process(egl_probe.name); }
void give_back_gtk_gl_probe() noexcept { platform::end_for_this_process(gtk_gl_probe.name); }

void interpret_page_scripts() {
    // Read by the script engine of each process that WebKit starts, from its environment: the
    // engine's API sets options only in the process that calls it.
    (void)platform::set_for_this_process("JSC_useJIT", "false");
}

void no_memory_pressure_thread() {
    // Read by the engine in this process, when its first web context is made.
    (void)platform::set_for_this_process("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
}

}  // namespace mirevo
