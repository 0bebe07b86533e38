// The two web-view windows on a private Xvfb (no window manager), for what the window state
// must say without waiting for one, and the engine's life around them.
#include "app/shell/web_windows.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/shell.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/web_engine.hpp"
#include "app/shell/engine_environment.hpp"
#include "app/shell/web_module.hpp"
#include "app/state/config.hpp"
#include "app/text/language.hpp"
#include "platform/child_environment.hpp"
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

// The value of `name` in the environment that the programs this one starts get; none when
// they get no such variable.
std::optional<std::string> in_children(std::string_view name) {
    const platform::ChildEnvironment environment;
    for (char* const* entry = environment.get(); *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with(name) && text.size() > name.size() && text[name.size()] == '=') {
            return std::string(text.substr(name.size() + 1));
        }
    }
    return std::nullopt;
}

class WebWindowsOnXvfb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (server_) return;  // one display for every suite of the process: GTK opens one
        auto started = testing::XvfbServer::start();
        if (!started) return;
        server_ = std::move(*started);
        setenv("DISPLAY", server_->display().c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        ready_ = gtk_init_check(nullptr, nullptr) != 0;
    }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "no X display for GTK";
        auto made = WebWindows::create(*host_, WebWindowsOptions{});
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
    // The GTK window of a label: the top-level window of its default width.
    static GtkWindow* window_of(std::string_view label) {
        const gint wanted = config::find_window(label)->size.width;
        GList* all = gtk_window_list_toplevels();
        GtkWindow* found = nullptr;
        for (GList* item = all; item != nullptr; item = item->next) {
            gint width = 0, height = 0;
            gtk_window_get_default_size(GTK_WINDOW(item->data), &width, &height);
            if (width == wanted) found = GTK_WINDOW(item->data);
        }
        g_list_free(all);
        return found;
    }
    static GtkWindow* main_window() { return window_of("main"); }
    // The page that the window's web view loads; none while it has no view.
    static std::optional<std::string> page_of(std::string_view label) {
        GtkWindow* window = window_of(label);
        if (window == nullptr) return std::nullopt;
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) return std::nullopt;
        const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
        return std::string(uri != nullptr ? uri : "");
    }

    // The texts of the labels that the window shows natively, in order.
    static std::vector<std::string> shown_texts(GtkWindow* window) {
        std::vector<std::string> texts;
        std::vector<GtkWidget*> todo{gtk_bin_get_child(GTK_BIN(window))};
        while (!todo.empty()) {
            GtkWidget* widget = todo.front();
            todo.erase(todo.begin());
            if (widget == nullptr || WEBKIT_IS_WEB_VIEW(widget)) continue;
            if (GTK_IS_LABEL(widget)) texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
            if (GTK_IS_CONTAINER(widget)) {
                GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
                for (GList* item = children; item != nullptr; item = item->next) {
                    todo.push_back(GTK_WIDGET(item->data));
                }
                g_list_free(children);
            }
        }
        return texts;
    }

    static inline std::unique_ptr<testing::XvfbServer> server_;
    static inline bool ready_ = false;
    Shell shell_;
    std::unique_ptr<WebHost> host_ = make_web_host(shell_);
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

// A window's page costs the web process whether it shows or not: each window gets its view
// and page at its first show (or focus), in either order, and a page not built gets no event.
TEST_F(WebWindowsOnXvfb, EachWindowGetsItsPageAtItsFirstShow) {
    struct Case {
        const char* first;
        const char* then;
        bool by_focus;
    };
    const Case cases[] = {{"main", "flyout", false}, {"flyout", "main", false}, {"main", "flyout", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.then + (c.by_focus ? ", by focus" : ""));
        windows_.reset();
        pump();
        auto made = WebWindows::create(*host_, WebWindowsOptions{});
        ASSERT_TRUE(made.has_value()) << made.error();
        windows_ = std::move(*made);
        for (const char* label : {"main", "flyout"}) {
            EXPECT_TRUE(windows_->exists(label));
            EXPECT_EQ(windows_->is_visible(label), std::optional<bool>(false));
            EXPECT_EQ(page_of(label), std::nullopt) << label;
        }
        // Sent to a window whose page is not built, an event is dropped, not refused.
        EXPECT_TRUE(windows_->emit("changed", nlohmann::json::object(), std::string_view(c.then)).has_value());

        auto open = [&](const char* label) {
            if (c.by_focus) {
                windows_->focus(label);
            } else {
                windows_->show(label);
            }
            pump();
        };
        open(c.first);
        EXPECT_EQ(windows_->is_visible(c.first), std::optional<bool>(true));
        EXPECT_EQ(page_of(c.first), std::optional<std::string>(page_uri(config::find_window(c.first)->page)));
        EXPECT_EQ(page_of(c.then), std::nullopt);
        windows_->hide(c.first);
        open(c.then);
        EXPECT_EQ(page_of(c.then), std::optional<std::string>(page_uri(config::find_window(c.then)->page)));
        // Built once: a second show keeps the page.
        GtkWidget* view = gtk_bin_get_child(GTK_BIN(window_of(c.first)));
        open(c.first);
        EXPECT_EQ(gtk_bin_get_child(GTK_BIN(window_of(c.first))), view);
    }
}

// A web process that keeps ending (one that cannot start ends at once) gets its page back
// three times within a minute, not for ever: each reload would start it again at once. The
// window then says why instead of staying blank, and its next show tries again.
TEST_F(WebWindowsOnXvfb, AWebProcessThatKeepsEndingIsNotStartedForEver) {
    windows_->show("main");
    pump();
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(main_window()));
    ASSERT_TRUE(child != nullptr && WEBKIT_IS_WEB_VIEW(child));
    auto* view = WEBKIT_WEB_VIEW(child);
    struct Seen {
        int started = 0;
        int finished = 0;
        int ended = 0;
    } seen;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         auto* s = static_cast<Seen*>(data);
                         if (event == WEBKIT_LOAD_STARTED) ++s->started;
                         if (event == WEBKIT_LOAD_FINISHED) ++s->finished;
                     }),
                     &seen);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                         ++static_cast<Seen*>(data)->ended;
                     }),
                     &seen);
    auto pump_until = [](auto done, std::chrono::seconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (!done() && std::chrono::steady_clock::now() < until) {
            pump();
            g_usleep(5000);
        }
        return done();
    };
    // The page's first load (its web process up), before the load signal was watched.
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr; },
                           std::chrono::seconds(60)));
    for (int end = 1; end <= 3; ++end) {
        SCOPED_TRACE("end " + std::to_string(end));
        webkit_web_view_terminate_web_process(view);
        ASSERT_TRUE(pump_until([&] { return seen.ended == end; }, std::chrono::seconds(30)));
        ASSERT_TRUE(pump_until([&] { return seen.finished == end; }, std::chrono::seconds(60)))
            << "reload " << end << " started " << seen.started;
    }
    webkit_web_view_terminate_web_process(view);
    ASSERT_TRUE(pump_until([&] { return seen.ended == 4; }, std::chrono::seconds(30)));
    // Nothing reloads it: no load starts in the next two seconds.
    EXPECT_FALSE(pump_until([&] { return seen.started > 3; }, std::chrono::seconds(2)));
    EXPECT_EQ(seen.started, 3);
    // The window says so in place of the blank page.
    EXPECT_EQ(shown_texts(main_window()), (std::vector<std::string>{translate("window.ended.title"),
                                                                     translate("window.ended.body")}));
    EXPECT_NE(gtk_bin_get_child(GTK_BIN(main_window())), child);

    // The user's next show tries again: the view is back and loads its page.
    windows_->hide("main");
    windows_->show("main");
    pump();
    EXPECT_EQ(gtk_bin_get_child(GTK_BIN(main_window())), child);
    ASSERT_TRUE(pump_until([&] { return seen.finished == 4; }, std::chrono::seconds(60))) << "started " << seen.started;
    EXPECT_EQ(shown_texts(main_window()), std::vector<std::string>{});
    // With its reloads counted afresh.
    webkit_web_view_terminate_web_process(view);
    ASSERT_TRUE(pump_until([&] { return seen.ended == 5; }, std::chrono::seconds(30)));
    ASSERT_TRUE(pump_until([&] { return seen.finished == 5; }, std::chrono::seconds(60))) << "started " << seen.started;
}

// The pages' scripts run without the JIT in the engine's processes only: the programs this
// one starts get the user's environment, and a value the user set is kept.
TEST_F(WebWindowsOnXvfb, ScriptsInterpretedInTheEngineOnly) {
    const char* const users_values[] = {nullptr, "true"};
    for (const char* users : users_values) {
        SCOPED_TRACE(users != nullptr ? users : "unset");
        if (users == nullptr) {
            unsetenv("JSC_useJIT");
        } else {
            setenv("JSC_useJIT", users, 1);
        }
        interpret_page_scripts();
        const char* now = std::getenv("JSC_useJIT");
        EXPECT_STREQ(now, users != nullptr ? users : "false");
        EXPECT_EQ(in_children("JSC_useJIT"),
                  users != nullptr ? std::optional<std::string>(users) : std::optional<std::string>());
        platform::end_for_this_process("JSC_useJIT");
        unsetenv("JSC_useJIT");
    }
}

// The GL drivers are hidden from this process's own probes only: the programs it starts get
// the user's environment, before the first show as after it, and a variable the user set is
// never touched.
TEST_F(WebWindowsOnXvfb, HiddenGlDriversLeaveTheUsersEnvironmentToChildren) {
    struct Case {
        const char* users_gdk_gl;  // nullptr: not set
        const char* users_egl_files;
    };
    const Case cases[] = {{nullptr, nullptr}, {"debug", nullptr}, {nullptr, "/etc/my-vendor.json"}};
    auto value = [](const char* name) -> std::optional<std::string> {
        const char* text = std::getenv(name);
        return text == nullptr ? std::nullopt : std::optional<std::string>(text);
    };
    auto as_set = [](const char* text) { return text == nullptr ? std::nullopt : std::optional<std::string>(text); };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("GDK_GL ") + (c.users_gdk_gl ? c.users_gdk_gl : "unset") + ", EGL files " +
                     (c.users_egl_files ? c.users_egl_files : "unset"));
        windows_.reset();
        pump();
        for (auto [name, text] : {std::pair{"GDK_GL", c.users_gdk_gl},
                                  std::pair{"__EGL_VENDOR_LIBRARY_FILENAMES", c.users_egl_files}}) {
            if (text == nullptr) unsetenv(name);
            else setenv(name, text, 1);
        }

        hide_gl_drivers();
        EXPECT_EQ(value("GDK_GL"), c.users_gdk_gl ? as_set(c.users_gdk_gl) : std::optional<std::string>("disable"));
        EXPECT_EQ(value("__EGL_VENDOR_LIBRARY_FILENAMES"),
                  c.users_egl_files ? as_set(c.users_egl_files) : std::optional<std::string>(""));
        // Before the first show, a program started now gets the user's values.
        EXPECT_EQ(in_children("GDK_GL"), as_set(c.users_gdk_gl));
        EXPECT_EQ(in_children("__EGL_VENDOR_LIBRARY_FILENAMES"), as_set(c.users_egl_files));

        auto made = WebWindows::create(*host_, WebWindowsOptions{});
        ASSERT_TRUE(made.has_value()) << made.error();
        windows_ = std::move(*made);
        // The first page built gives both back.
        windows_->show("flyout");
        EXPECT_EQ(value("GDK_GL"), as_set(c.users_gdk_gl));
        EXPECT_EQ(value("__EGL_VENDOR_LIBRARY_FILENAMES"), as_set(c.users_egl_files));
    }
    unsetenv("GDK_GL");
    unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
}

// The engine's life: no windows until one must show, and none again once both windows have
// rested hidden; a show during the rest keeps them.
class WebEngineOnXvfb : public WebWindowsOnXvfb {
protected:
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "no X display for GTK";
    }
    void TearDown() override {
        engine_.reset();
        pump();
    }
    void make(std::chrono::milliseconds rest, bool kept = false) {
        WebEngineOptions options;
        options.factory = factory_;
        options.rest_after = rest;
        options.kept = kept;
        engine_ = std::make_unique<WebEngine>(shell_, options, [this](std::string_view label, WindowEvent event) {
            events_.emplace_back(std::string(label), event);
        });
    }
    // Runs the loop for this long.
    static void run_for(std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            if (!gtk_events_pending()) g_usleep(2000);
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        }
    }
    // Runs the loop until the engine is at rest (at most 5 s).
    bool released() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (engine_->windows() != nullptr && std::chrono::steady_clock::now() < until) run_for(std::chrono::milliseconds(10));
        return engine_->windows() == nullptr;
    }
    // The windows of this test's own build of the module's code, in this process.
    WebWindowsFactory factory_ = [](WebHost& host, const WebWindowsOptions& options) noexcept -> WebWindowsMade {
        return WebWindows::create(host, options);
    };
    std::unique_ptr<WebEngine> engine_;
    std::vector<std::pair<std::string, WindowEvent>> events_;
};

TEST_F(WebEngineOnXvfb, BuiltByTheFirstShowAndReleasedAfterTheRest) {
    make(std::chrono::milliseconds(200));
    EXPECT_EQ(engine_->windows(), nullptr);
    run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(engine_->windows(), nullptr);  // nothing was shown: nothing to release either

    for (const char* label : {"flyout", "main", "flyout"}) {
        SCOPED_TRACE(label);
        WebWindows* windows = engine_->windows_to_show();
        ASSERT_NE(windows, nullptr);
        EXPECT_EQ(engine_->windows_to_show(), windows);  // one set while it runs
        windows->show(label);
        EXPECT_FALSE(engine_->release_pending());
        run_for(std::chrono::milliseconds(300));  // shown: no rest, however long
        ASSERT_EQ(engine_->windows(), windows);
        windows->hide(label);
        EXPECT_TRUE(engine_->release_pending());
        EXPECT_TRUE(released());
        EXPECT_FALSE(engine_->release_pending());
    }
    // The program's handler saw each window's own events while it existed.
    EXPECT_FALSE(events_.empty());
}

TEST_F(WebEngineOnXvfb, AShowDuringTheRestKeepsTheWindows) {
    make(std::chrono::milliseconds(400));
    WebWindows* windows = engine_->windows_to_show();
    ASSERT_NE(windows, nullptr);
    windows->show("main");
    windows->hide("main");
    run_for(std::chrono::milliseconds(250));
    windows->show("flyout");  // the rest ends before its time
    run_for(std::chrono::milliseconds(400));
    EXPECT_EQ(engine_->windows(), windows);
    // Both must be hidden: one hidden while the other shows is no rest.
    windows->show("main");
    windows->hide("flyout");
    run_for(std::chrono::milliseconds(600));
    EXPECT_EQ(engine_->windows(), windows);
    windows->hide("main");
    EXPECT_TRUE(released());
}

TEST_F(WebEngineOnXvfb, KeptEngineRunsFromTheStartAndStays) {
    make(std::chrono::milliseconds(50), true);
    WebWindows* windows = engine_->windows();
    ASSERT_NE(windows, nullptr);
    windows->show("main");
    windows->hide("main");
    run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(engine_->windows(), windows);
    EXPECT_FALSE(engine_->release_pending());
}

}  // namespace
}  // namespace mirevo
