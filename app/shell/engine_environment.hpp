#pragma once
// The environment that the windows' process sets for the web engine before it starts GTK:
// variables of that process alone (and so of the engine's processes, which it starts), never
// of the program. A variable that the user set is left as it is.
//
// Threads: called while the process has one thread (they change the environment);
// the give_back functions only shorten it in place.

namespace mirevo {

// The windows' process draws nothing with GL, yet GTK probes GLX when it opens the display
// and the engine opens EGL with its first web view, each mapping the system's GL driver with
// its shader compiler (about 20 MiB). The views paint in software into shared memory, so only
// the web process, which the engine does not let run without EGL, needs the driver. Called
// before gtk_init, this hides the drivers from both probes; the first page built gives EGL
// back before it loads, and GTK's probe once it is loading (give_back_egl_probe,
// give_back_gtk_gl_probe), so that the web process gets the driver (without GTK's own probe).
void hide_gl_drivers();
void give_back_egl_probe() noexcept;
void give_back_gtk_gl_probe() noexcept;

// The pages' scripts run in the script engine's interpreter, without its JIT compilers: a
// web process without them costs about 10 MiB less, the pages' scripts are small and run
// mostly once, and their first draws are no slower.
void interpret_page_scripts();

// The engine starts, with its first web context, a thread that reads the system's memory use
// every one to five seconds to tell its web processes of memory pressure. It is not started
// (the engine's own WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=1, which also leaves the web
// processes without their own handling of memory pressure): they run only while a window
// shows and a little after, with two small pages.
void no_memory_pressure_thread();

}  // namespace mirevo
