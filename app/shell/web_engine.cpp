#include "app/shell/web_engine.hpp"

#include <glib.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <utility>

#include "app/shell/shell.hpp"
#include "app/shell/web_module.hpp"
#include "app/shell/windows.hpp"
#include "app/shell/windows_process.hpp"
#include "platform/file_pages.hpp"

namespace mirevo {

WebEngine::WebEngine(Shell& shell, WebEngineOptions options,
                     std::function<void(std::string_view, WindowEvent)> handler)
    : shell_(shell), host_(make_web_host(shell)), options_(options), handler_(std::move(handler)) {
    if (options_.kept) {
        (void)windows_to_show();
    } else {
        trim_at_rest();
    }
}

void WebEngine::trim_at_rest() {
    // At rest the heap that the start and the windows' traffic used is free but still this
    // process's (the allocator keeps freed pages for reuse, and a program at rest reuses
    // none), and the pages of mapped files that they touched (GTK's drawing, the fonts) still
    // count as its memory. A little after the engine came to rest, both go back to the
    // system; the file pages stay in the page cache for the next show. (The engine itself
    // ran in the windows' process, which has ended: nothing of it is left here.)
    trim_again_ = true;
    trim_after(trim_after_release_seconds);
}

void WebEngine::trim_after(unsigned seconds) {
    if (trim_timer_ != 0) g_source_remove(trim_timer_);
    trim_timer_ = g_timeout_add_seconds_full(
        G_PRIORITY_LOW, seconds,
        [](gpointer data) -> gboolean {
            auto* engine = static_cast<WebEngine*>(data);
            engine->trim_timer_ = 0;
            if (engine->windows_) return G_SOURCE_REMOVE;
            (void)malloc_trim(0);
            (void)platform::give_back_file_pages();
            if (std::exchange(engine->trim_again_, false)) engine->trim_after(trim_again_after_seconds);
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

WebEngine::~WebEngine() {
    if (rest_timer_ != 0) g_source_remove(rest_timer_);
    rest_timer_ = 0;
    if (drop_source_ != 0) g_source_remove(drop_source_);
    drop_source_ = 0;
    if (trim_timer_ != 0) g_source_remove(trim_timer_);
    trim_timer_ = 0;
}

WebWindows* WebEngine::windows_to_show(std::string_view label) {
    if (windows_ended_) drop_windows();
    if (windows_) return windows_.get();
    WebWindowsOptions options = options_.windows;
    options.first = std::string(label);
    // The windows are built at the first show: in a process of their own, or (tests) by the
    // factory in this one.
    WebWindowsMade made = options_.factory != nullptr
                              ? (*options_.factory)(*host_, options)
                              : start_this_program_windows(shell_, options, [this](const std::string& reason) {
                                    on_windows_ended(reason);
                                });
    if (!made) {
        std::cerr << "mirevo: the windows could not be built: " << made.error() << std::endl;
        say_windows_cannot_open(shell_, made.error());
        return nullptr;
    }
    windows_ = std::move(*made);
    windows_->set_event_handler([this](std::string_view label, WindowEvent event) { on_event(label, event); });
    // Built hidden: the show that follows ends the rest that starts here.
    watch_rest();
    return windows_.get();
}

void WebEngine::on_windows_ended(const std::string& reason) {
    // Told from inside the windows' link: they are dropped from the loop, or by the next show
    // if it comes first. Nothing of the program's goes with them: a page built again asks for
    // the view.
    std::cerr << "mirevo: the windows' process ended (" << reason << "); the next show starts it again"
              << std::endl;
    windows_ended_ = true;
    if (drop_source_ != 0) return;
    drop_source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* engine = static_cast<WebEngine*>(data);
            engine->drop_source_ = 0;
            if (engine->windows_ended_) engine->drop_windows();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void WebEngine::drop_windows() {
    windows_ended_ = false;
    if (rest_timer_ != 0) g_source_remove(rest_timer_);
    rest_timer_ = 0;
    release();
}

void WebEngine::on_event(std::string_view label, WindowEvent event) {
    if (handler_) handler_(label, event);
    watch_rest();
}

void WebEngine::watch_rest() {
    if (!windows_ || options_.kept) return;
    const bool shown = windows_->is_visible(main_window_label).value_or(false) ||
                       windows_->is_visible(flyout_window_label).value_or(false);
    if (shown) {
        if (rest_timer_ != 0) g_source_remove(rest_timer_);
        rest_timer_ = 0;
        return;
    }
    if (rest_timer_ != 0) return;  // the rest began at the first hide
    const auto interval = static_cast<guint>(std::max<long long>(options_.rest_after.count(), 0));
    rest_timer_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, interval,
        [](gpointer data) -> gboolean {
            auto* engine = static_cast<WebEngine*>(data);
            engine->rest_timer_ = 0;
            run_thread_body("main", [engine] { engine->release(); });
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void WebEngine::release() {
    if (!windows_) return;
    // Taken out first: the windows' own hide signals during their destruction find none.
    std::unique_ptr<WebWindows> gone = std::move(windows_);
    gone->set_event_handler({});
    gone.reset();
    trim_at_rest();
}

WebEngineOptions program_engine_options() {
    WebEngineOptions options;
#ifdef MIREVO_TEST_AUTOMATION
    options.windows.automation = true;
    if (const char* text = std::getenv("MIREVO_TEST_ENGINE_IDLE_SECONDS"); text != nullptr && *text != '\0') {
        char* end = nullptr;
        const double seconds = std::strtod(text, &end);
        if (*end == '\0' && seconds >= 0 && seconds <= 3600) {
            options.rest_after = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        }
    }
    if (const char* text = std::getenv("MIREVO_TEST_ENGINE_AT_START"); text != nullptr) {
        options.kept = std::string_view(text) == "1";
    }
#endif
    return options;
}

}  // namespace mirevo
