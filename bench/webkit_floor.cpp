// The floor that any WebKitGTK window costs on this system: one window with one web view on a
// blank page, and nothing else. It prints when the blank page has been painted, and then
// stays up until it is ended, so that a figures script can measure its process tree beside the
// program's, in the same run.
//
//   webkit_floor [--software]    --software: no GPU for the view, as the program's windows
//
// Prints "painted <ms from main> <CLOCK_MONOTONIC ms>" once the view drew after its load.
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

struct Floor {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool loaded = false;
    bool reported = false;
};

double monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<Floor*>(data)->loaded = true;
}

gboolean on_draw(GtkWidget*, cairo_t*, gpointer data) {
    auto* floor = static_cast<Floor*>(data);
    if (floor->loaded && !floor->reported) {
        floor->reported = true;
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - floor->started).count();
        std::printf("painted %.1f %.1f\n", ms, monotonic_ms());
        std::fflush(stdout);
    }
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    static Floor floor;
    bool software = false;
    for (int i = 1; i < argc; ++i) software = software || std::strcmp(argv[i], "--software") == 0;
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "webkit_floor: no display\n");
        return 1;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 330, 260);
    WebKitSettings* settings = webkit_settings_new();
    if (software) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view = webkit_web_view_new_with_settings(settings);
    g_object_unref(settings);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &floor);
    g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), &floor);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
