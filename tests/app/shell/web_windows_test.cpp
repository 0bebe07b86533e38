// The two web-view windows on a private Xvfb (no window manager), for what the window state
// must say without waiting for one.
#include "app/shell/web_windows.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "app/shell/shell.hpp"
#include "tests/integration/xvfb_server.hpp"

// WebKit, GTK and their libraries keep allocations for the process's life and are not built
// with the sanitizers; their leaks are not ours. Only leaks from these libraries are ignored.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libjavascriptcoregtk\nleak:libwebkit2gtk\nleak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\n"
           "leak:libgobject-2.0\nleak:libgio-2.0\nleak:libfontconfig\nleak:libpango\nleak:libcairo\n"
           "leak:libharfbuzz\nleak:libsoup\nleak:libgdk_pixbuf\nleak:libatk\nleak:libepoxy\n";
}

namespace mirevo {
namespace {

class WebWindowsOnXvfb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = testing::XvfbServer::start();
        if (!started) return;
        server_ = std::move(*started);
        setenv("DISPLAY", server_->display().c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        ready_ = gtk_init_check(nullptr, nullptr) != 0;
    }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "no X display for GTK";
        auto made = WebWindows::create(shell_, WebWindowsOptions{});
        ASSERT_TRUE(made.has_value()) << made.error();
        windows_ = std::move(*made);
    }
    void TearDown() override {
        windows_.reset();
        pump();
    }
    static void pump() {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    }
    // The GTK window of "main": the first top-level window of its default size.
    static GtkWindow* main_window() {
        GList* all = gtk_window_list_toplevels();
        GtkWindow* found = nullptr;
        for (GList* item = all; item != nullptr; item = item->next) {
            gint width = 0, height = 0;
            gtk_window_get_default_size(GTK_WINDOW(item->data), &width, &height);
            if (width == 860) found = GTK_WINDOW(item->data);
        }
        g_list_free(all);
        return found;
    }

    static inline std::unique_ptr<testing::XvfbServer> server_;
    static inline bool ready_ = false;
    Shell shell_;
    std::unique_ptr<WebWindows> windows_;
};

// The tray's "Add phone…" shows a minimised settings window and must find it usable at once,
// before any window manager reports the state change.
TEST_F(WebWindowsOnXvfb, RestoredWindowCountsAsNotMinimisedAtOnce) {
    GtkWindow* main = main_window();
    ASSERT_NE(main, nullptr);
    gtk_window_iconify(main);  // unmapped: GDK records the state itself
    pump();
    ASSERT_EQ(windows_->is_minimised("main"), std::optional<bool>(true));
    windows_->unminimise("main");
    windows_->show("main");
    EXPECT_EQ(windows_->is_minimised("main"), std::optional<bool>(false));
    EXPECT_EQ(windows_->is_visible("main"), std::optional<bool>(true));
    EXPECT_EQ(windows_->is_minimised("nothing"), std::nullopt);
}

}  // namespace
}  // namespace mirevo
