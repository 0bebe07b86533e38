#pragma once
// The windows' state inside the windows' module: each window with its view and page
// (WebView), and the engine's context that their pages share (WebWindows::Impl). The pages'
// side (web_pages.cpp: the bridge's calls, the scheme, the pages' build) and the windows'
// (web_windows.cpp: the GTK windows and WebWindows) share it.
//
// Threads: the event-loop thread only.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/bridge.hpp"
#include "app/shell/draw_report.hpp"
#include "app/shell/page_failure.hpp"
#include "app/shell/pending_replies.hpp"
#include "app/shell/web_module.hpp"
#include "app/shell/web_windows.hpp"

namespace mirevo {

struct WebView {
    WebWindows::Impl* owner = nullptr;
    std::string label;
    std::string page;
    GtkWidget* window = nullptr;
    // The view and its page, built at the window's first show; null until then.
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    EventListeners listeners;
    // Events held for a page that does not listen to them yet (held_until_listened): the
    // latest payload of each, delivered when the page listens.
    std::map<std::string, nlohmann::json, std::less<>> held;
    PageFailure failure;
    bool minimised = false;
    DrawReport draw_report;  // see time_first_draw
};

struct WebWindows::Impl {
    WebHost& shell;
    WebWindowsOptions options;
    WebKitWebContext* context = nullptr;
    WebKitSettings* settings = nullptr;
    std::vector<std::unique_ptr<WebView>> views;
    std::function<void(std::string_view, WindowEvent)> handler;
    // Each page's modules (page_modules), worked out at its first load.
    std::map<std::string, std::vector<std::string>, std::less<>> page_modules;
    // The pages' calls that wait for the program's answer; finished at the release.
    PendingReplies replies;
    // Cleared when the windows go, so that replies answered later find nobody.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    Impl(WebHost& s, WebWindowsOptions o) : shell(s), options(o) {}

    WebView* find(std::string_view label) const {
        for (const auto& view : views) {
            if (view->label == label) return view.get();
        }
        return nullptr;
    }
    WebView* find_view(const WebKitWebView* web_view) const {
        for (const auto& view : views) {
            if (view->view == web_view) return view.get();
        }
        return nullptr;
    }

    // The time of the user's action that shows the window, which the window manager's focus
    // rules compare with the focused window's (a window shown with none may be left
    // unfocused): the action came to the program, not to this process.
    void mark_user_time(WebView& view) const {
        const std::uint32_t time = shell.event_time();
        GdkWindow* window = gtk_widget_get_window(view.window);
        if (time != 0 && window != nullptr && GDK_IS_X11_WINDOW(window)) gdk_x11_window_set_user_time(window, time);
    }

    void event(WebView& view, WindowEvent event) {
        deliver_window_event(shell, handler, view.label, event);
    }

    // The engine's context and the pages' settings, which every view is built with; with the
    // automation that a WebDriver session asks for (test builds).
    void start_engine();
    // The window's view with its page loading, unless it has them already.
    void build_page(WebView& entry);
    // Puts a built page's view in its window, once both exist.
    void place_page(WebView& entry);
    // The window, with its page built (or tried again, after it failed): what is about to be
    // shown.
    WebView* to_show(std::string_view label) {
        WebView* view = find(label);
        if (view != nullptr && !view->failure.try_again(view->window, view->view)) build_page(*view);
        return view;
    }

    std::expected<nlohmann::ordered_json, std::string> shell_operation(WebView& caller, ShellOperation operation,
                                                                        const nlohmann::json& args);
    void invoke(WebView& caller, JSCValue* value, WebKitScriptMessageReply* reply);
};

}  // namespace mirevo
