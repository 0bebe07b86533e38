#pragma once
// A window's page whose web process ended. The page is loaded again at once, as often as
// PageReloads allows; past that, the window shows a native message in place of the page (what
// failed, and that it is tried again), so that the user does not look at a blank window, and
// the user's next show of the window takes the message away and loads the page again, with
// the reloads counted afresh.
//
// Threads: the event-loop thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "app/shell/page_reloads.hpp"

namespace mirevo {

// The message's two texts, in the user's language.
struct PageFailureTexts {
    std::string title;
    std::string body;
};

class PageFailure {
public:
    PageFailure() = default;
    PageFailure(const PageFailure&) = delete;
    PageFailure& operator=(const PageFailure&) = delete;
    // Lets go of the view held aside while the message shows.
    ~PageFailure();

    enum class Outcome { reloaded, message_shown };
    // The web process of `view`, the child of `window`, ended at `now`: reloads its page, or
    // puts the message in its place. `label` names the window on standard error.
    Outcome ended(GtkWidget* window, WebKitWebView* view, const std::string& label, const PageFailureTexts& texts,
                  PageReloads::Clock::time_point now);
    // Before `window` shows: when it shows the message, puts `view` back and loads it again.
    // Whether it did.
    bool try_again(GtkWidget* window, WebKitWebView* view);
    [[nodiscard]] bool showing_message() const noexcept { return message_ != nullptr; }

private:
    PageReloads reloads_;
    GtkWidget* message_ = nullptr;
    // The view taken out of its window while the message shows (our reference).
    WebKitWebView* held_ = nullptr;
};

}  // namespace mirevo
