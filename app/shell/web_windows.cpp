#include "app/shell/web_windows.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <map>
#include <iostream>
#include <utility>
#include <vector>

#include "app/commands/ui_events.hpp"
#include "app/shell/asset_table.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/first_draw.hpp"
#include "app/shell/page_failure.hpp"
#include "app/shell/pending_replies.hpp"
#include "app/shell/web_module.hpp"
#include "app/state/config.hpp"

namespace mirevo {
namespace {

// Answers a page's call once and lets go of the reply and its context (held until then).
void finish_reply(WebKitScriptMessageReply* reply, JSCContext* context, const CommandReply& answer) {
    // As text: the bridge script parses it, and the page sees the members in their order.
    const std::string text = reply_envelope(answer);
    // The text is UTF-8 without NUL bytes (the writer escapes control characters).
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    if (value != nullptr) {
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(reply, "the reply could not be read");
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
}

std::optional<WorkArea> work_area_of(GdkMonitor* monitor) {
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    const double scale = gdk_monitor_get_scale_factor(monitor);
    return WorkArea{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
}

GdkPixbuf* pixbuf_from_png(std::string_view png) {
    if (png.empty()) return nullptr;
    GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    g_object_unref(stream);
    return pixbuf;
}

// Test builds: the window whose view a WebKitWebDriver session gets: the settings window, or
// with MIREVO_TEST_DRIVEN_WINDOW=flyout the flyout, which leaves the settings window unbuilt
// until something shows it (its view then joins the session as a second window).
std::string_view driven_window_label() {
    const char* text = g_getenv("MIREVO_TEST_DRIVEN_WINDOW");
    return text != nullptr && std::string_view(text) == flyout_window_label ? flyout_window_label : main_window_label;
}

bool automation_requested() {
#ifdef MIREVO_TEST_AUTOMATION
    // WebKitWebDriver starts the program with the address of its inspector server.
    return g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
#else
    return false;
#endif
}

}  // namespace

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
    bool loaded = false;
    std::optional<std::chrono::steady_clock::time_point> draw_since;  // see time_first_draw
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

    // The window's view with its page loading, unless it has them already.
    void build_page(WebView& entry);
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

namespace {

std::optional<std::string> string_arg(const nlohmann::json& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

nlohmann::json payload_arg(const nlohmann::json& args) {
    const auto it = args.find("payload");
    return it == args.end() ? nlohmann::json(nullptr) : *it;
}

void finish_request(WebKitURISchemeRequest* request, const std::expected<AssetResponse, std::string>& response) {
    if (!response) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = response->body.size();
    GBytes* bytes = g_bytes_new(response->body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(answer, response->content_type.c_str());
    webkit_uri_scheme_response_set_status(answer, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Headers given replace the response's own, the content type among them.
    soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
    if (response->policy) soup_message_headers_append(headers, "Content-Security-Policy", response->policy->c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<WebWindows::Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto response = is_own_page(uri != nullptr ? uri : "") && path != nullptr
                        ? serve_asset(web_assets(), web_assets_script_hashes(), path)
                        : std::unexpected(std::string("not found"));
    // A page names every module it will load, so that the engine asks for them all at once
    // (worked out from the page as stored, before any data is in it).
    if (response && is_page(path)) {
        auto known = impl->page_modules.find(path);
        if (known == impl->page_modules.end()) {
            known = impl->page_modules.emplace(path, page_modules(web_assets(), response->body)).first;
        }
        response->body = with_module_preloads(std::move(response->body), known->second);
    }
    // A page of a window comes with the answers its first draw needs, which the program gives.
    if (response && !first_commands(path).empty()) {
        if (const WebView* view = impl->find_view(webkit_uri_scheme_request_get_web_view(request))) {
            // The request is held until the answers come; dropped unanswered, it goes with the
            // windows' process.
            auto held = std::shared_ptr<WebKitURISchemeRequest>(
                static_cast<WebKitURISchemeRequest*>(g_object_ref(request)), [](WebKitURISchemeRequest* gone) {
                    g_object_unref(gone);
                });
            auto page = std::make_shared<AssetResponse>(std::move(*response));
            std::weak_ptr<bool> windows_alive = impl->alive;
            impl->shell.first_data(path, view->label, [held, page, windows_alive](std::string element) {
                if (windows_alive.expired()) return;
                page->body = with_first_data(std::move(page->body), element);
                finish_request(held.get(), std::move(*page));
            });
            return;
        }
    }
    finish_request(request, response);
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* view = static_cast<WebView*>(data);
    run_module_body(view->owner->shell, "main", [&] { view->owner->invoke(*view, value, reply); });
    return TRUE;
}

// Pages stay on the program's own scheme; a link elsewhere goes nowhere.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_own_page(uri != nullptr ? uri : "")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* view = static_cast<WebView*>(data);
    // A new document has none of the old one's listeners.
    if (event == WEBKIT_LOAD_COMMITTED) view->listeners.clear();
    if (event == WEBKIT_LOAD_FINISHED) view->loaded = true;
}

#ifdef MIREVO_TEST_AUTOMATION
gboolean on_view_drawn(GtkWidget*, cairo_t*, gpointer data) {
    auto* view = static_cast<WebView*>(data);
    if (!view->loaded || !view->draw_since) return FALSE;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *view->draw_since).count();
    view->draw_since.reset();
    std::cout << "mirevo: drawn " << view->label << ' ' << ms << std::endl;
    return FALSE;
}
#endif

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    auto* entry = static_cast<WebView*>(data);
    entry->listeners.clear();
    WebHost& host = entry->owner->shell;
    run_module_body(host, "main", [&] {
        (void)entry->failure.ended(entry->window, view, entry->label,
                                   PageFailureTexts{host.text("window.ended.title"), host.text("window.ended.body")},
                                   PageReloads::Clock::now());
    });
}

// The pages have no context menu, except the usual one of text fields and of selected text
// (copy and paste).
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
#ifdef MIREVO_TEST_AUTOMATION
    (void)hit;
    return FALSE;
#else
    const bool editable = hit != nullptr && webkit_hit_test_result_context_is_editable(hit);
    const bool selection = hit != nullptr && webkit_hit_test_result_context_is_selection(hit);
    return editable || selection ? FALSE : TRUE;
#endif
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<WebView*>(data);
    view->owner->event(*view, WindowEvent::CloseRequested);
    return TRUE;  // never destroyed: closing only hides
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<WebView*>(data);
    view->owner->event(*view, WindowEvent::FocusLost);
    return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<WebView*>(data);
    view->owner->event(*view, WindowEvent::Resized);
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* view = static_cast<WebView*>(data);
    view->minimised = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    view->owner->event(*view, WindowEvent::Resized);
    return FALSE;
}

void on_shown_or_hidden(GtkWidget*, gpointer data) {
    auto* view = static_cast<WebView*>(data);
    view->owner->event(*view, WindowEvent::Other);
}

#ifdef MIREVO_TEST_AUTOMATION
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<WebWindows::Impl*>(data);
    WebView* driven = impl->to_show(driven_window_label());
    if (driven == nullptr) return nullptr;
    gtk_widget_show(driven->window);
    return driven->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "mirevo-desktop");
    webkit_application_info_set_version(info, 1, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}
#endif

}  // namespace

std::expected<nlohmann::ordered_json, std::string> WebWindows::Impl::shell_operation(WebView& caller,
                                                                                      ShellOperation operation,
                                                                                      const nlohmann::json& args) {
    switch (operation) {
        case ShellOperation::EventEmit:
        case ShellOperation::EventEmitTo: {
            const auto event = string_arg(args, "event");
            if (!event || !is_valid_event_name(*event)) return std::unexpected("invalid event name");
            std::optional<std::string> target;
            if (operation == ShellOperation::EventEmitTo) {
                target = string_arg(args, "target");
                if (!target || find(*target) == nullptr) return std::unexpected("unknown target window");
            }
            auto sent = shell.events().emit(*event, payload_arg(args), target);
            if (!sent) return std::unexpected(sent.error());
            return nullptr;
        }
        case ShellOperation::EventListen: {
            const auto event = string_arg(args, "event");
            if (!event) return std::unexpected("invalid event name");
            const auto id = caller.listeners.add(*event);
            if (!id) return std::unexpected("cannot listen to this event");
            // What waited for this listener comes with the reply, and the bridge hands it to
            // the listener as soon as it is in place.
            if (const auto waiting = caller.held.find(*event); waiting != caller.held.end()) {
                nlohmann::ordered_json reply{{"id", *id}, {"held", waiting->second}};
                caller.held.erase(waiting);
                return reply;
            }
            return *id;
        }
        case ShellOperation::EventUnlisten: {
            const auto event = string_arg(args, "event");
            const auto id = args.find("id");
            if (event && id != args.end() && id->is_number_unsigned()) {
                caller.listeners.remove(*event, id->get<std::uint64_t>());
            }
            return nullptr;
        }
        case ShellOperation::WindowHide:
            // The settings window hidden by its page is closed as by its close button, so that
            // the add panel, the input monitor and the pairing window end with it.
            if (caller.label == main_window_label) {
                event(caller, WindowEvent::CloseRequested);
            } else {
                gtk_widget_hide(caller.window);
            }
            return nullptr;
        case ShellOperation::WindowStartDragging: {
            GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(caller.window));
            GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
            if (pointer == nullptr) return std::unexpected("no pointer");
            gint x = 0;
            gint y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(GTK_WINDOW(caller.window), 1, x, y, gtk_get_current_event_time());
            return nullptr;
        }
    }
    return nullptr;
}

void WebWindows::Impl::invoke(WebView& caller, JSCValue* value, WebKitScriptMessageReply* reply) {
    const std::uint64_t pending =
        replies.add([reply = webkit_script_message_reply_ref(reply),
                     context = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)))](
                        const CommandReply& answer) { finish_reply(reply, context, answer); });
    auto finish = [this, pending](const CommandReply& answer) { replies.answer(pending, answer); };

    const char* uri = webkit_web_view_get_uri(caller.view);
    if (!is_own_page(uri != nullptr ? uri : "")) {
        finish(std::unexpected("calls are accepted from the program's own pages only"));
        return;
    }
    gchar* text = jsc_value_to_json(value, 0);
    const nlohmann::json message = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
    g_free(text);
    auto call = parse_bridge_message(message);
    if (!call) {
        finish(std::unexpected(call.error()));
        return;
    }
    if (is_shell_command(call->command)) {
        const auto operation = granted_shell_operation(caller.label, call->command);
        finish(operation ? shell_operation(caller, *operation, call->args)
                         : std::unexpected(refused_shell_command(call->command)));
        return;
    }

    // The program's own command; its answer may come later and from another thread.
    WebHost& program = shell;
    std::weak_ptr<bool> windows_alive = alive;
    // The slot is answered by the program's code, and a posted reply runs there: nothing
    // thrown here may leave the module (run_module_body). An answer after the release finds
    // its reply finished already (with an error, by the release).
    ReplySlot slot([&program, windows_alive, finish](CommandReply answer) {
        run_module_body(program, "main", [&] {
            auto deliver = [&program, windows_alive, finish, answer = std::move(answer)] {
                run_module_body(program, "main", [&] {
                    if (!windows_alive.expired()) finish(answer);
                });
            };
            if (program.on_main_thread()) {
                deliver();
            } else {
                program.post_to_main(std::move(deliver));
            }
        });
    });
    CommandCall command{call->command, std::move(call->args), caller.label, std::move(slot)};
    const bool known = dispatch_call(shell.dispatch(), command);
    if (!known) command.reply.answer(std::unexpected(unknown_command(call->command)));
}

void WebWindows::Impl::build_page(WebView& entry) {
    if (entry.view != nullptr) return;
    // A page costs the web process its document, scripts and styles whether its window shows
    // or not, and it competes with the page being shown for the web process's time: each is
    // built when its window first shows. The first view starts the web process; a later one
    // is related to it, so that both live in that one process.
    WebKitWebView* related = nullptr;
    for (const auto& other : views) {
        if (other->view != nullptr) related = other->view;
    }

    // One content manager per view: a shared one would hand a message to the wrong view.
    entry.content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(std::string(bridge_user_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(entry.content, script);
    webkit_user_script_unref(script);
    const std::string handler_name(bridge_handler_name);
    webkit_user_content_manager_register_script_message_handler_with_reply(entry.content, handler_name.c_str(),
                                                                          nullptr);
    g_signal_connect(entry.content, ("script-message-with-reply-received::" + handler_name).c_str(),
                     G_CALLBACK(on_invoke), &entry);

    const gboolean driven =
        options.automation && (entry.label == main_window_label || entry.label == driven_window_label()) ? TRUE : FALSE;
    GObject* view = related == nullptr
                        ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                                "user-content-manager", entry.content, "is-controlled-by-automation",
                                                driven, nullptr))
                        // A related view takes the first one's automation, and refuses its own.
                        : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                                "user-content-manager", entry.content, nullptr));
    entry.view = WEBKIT_WEB_VIEW(view);
    // The engine has opened EGL for this process; the web process, started by the first
    // load, needs the driver.
    if (related == nullptr) shell.give_back_egl();
    g_signal_connect(entry.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(entry.view, "load-changed", G_CALLBACK(on_load_changed), &entry);
    g_signal_connect(entry.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &entry);
    g_signal_connect(entry.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
#ifdef MIREVO_TEST_AUTOMATION
    g_signal_connect_after(entry.view, "draw", G_CALLBACK(on_view_drawn), &entry);
#endif
    gtk_container_add(GTK_CONTAINER(entry.window), GTK_WIDGET(entry.view));
    gtk_widget_show(GTK_WIDGET(entry.view));
    webkit_web_view_load_uri(entry.view, page_uri(entry.page).c_str());
    // The web process has started with the first page; what starts later sees GTK's probe
    // again.
    if (related == nullptr) shell.give_back_gtk_gl();
}

namespace {

// The windows of this module, as the program sees them (WebWindows).
class EngineWindows final : public WebWindows {
public:
    explicit EngineWindows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
    ~EngineWindows() override;
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload,
                                          std::optional<std::string_view> window) override;
    void set_event_handler(std::function<void(std::string_view, WindowEvent)> handler) override;
    bool exists(std::string_view label) const override;
    void show(std::string_view label) override;
    void hide(std::string_view label) override;
    void unminimise(std::string_view label) override;
    void focus(std::string_view label) override;
    std::optional<bool> is_visible(std::string_view label) const override;
    std::optional<bool> is_minimised(std::string_view label) const override;
    std::optional<double> scale_factor(std::string_view label) const override;
    void set_size(std::string_view label, double width, double height) override;
    void set_position(std::string_view label, std::int32_t x, std::int32_t y) override;
    std::optional<WorkArea> current_monitor(std::string_view label) const override;
    std::optional<WorkArea> primary_monitor() const override;
    void start_dragging(std::string_view label) override;
    void time_first_draw(std::string_view label, std::chrono::steady_clock::time_point since) override;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace

void deliver_window_event(WebHost& host, const std::function<void(std::string_view, WindowEvent)>& handler,
                          std::string_view label, WindowEvent event) noexcept {
    if (handler) run_module_body(host, "main", [&] { handler(label, event); });
}

EngineWindows::~EngineWindows() {
    impl_->alive.reset();
    // While the pages' contexts are still there to take the answer.
    impl_->replies.release("the window was closed");
    for (auto& view : impl_->views) {
        if (view->window != nullptr) gtk_widget_destroy(view->window);
        if (view->content != nullptr) g_object_unref(view->content);
    }
    if (impl_->settings != nullptr) g_object_unref(impl_->settings);
    if (impl_->context != nullptr) g_object_unref(impl_->context);
}

std::expected<std::unique_ptr<WebWindows>, std::string> WebWindows::create(WebHost& shell, WebWindowsOptions options) {
    auto impl = std::make_unique<Impl>(shell, options);
    impl->options.automation = impl->options.automation && automation_requested();

    impl->context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(impl->context, std::string(asset_scheme).c_str(), serve_request, impl.get(),
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(asset_scheme).c_str());
    // The pages' scripts are modules, and the engine fetches modules in CORS mode: a scheme not
    // marked as CORS-enabled gets none of them, even from its own origin.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(asset_scheme).c_str());
    // A small memory cache, not none: the engine fetches a page's scripts ahead of the parser and
    // keeps them there. With no cache each script was asked for a second time when the parser
    // reached it, one after another, which held the settings window's script back by about
    // 100 ms; and the two pages now share the files they both load.
    webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
#ifdef MIREVO_TEST_AUTOMATION
    if (impl->options.automation) {
        webkit_web_context_set_automation_allowed(impl->context, TRUE);
        g_signal_connect(impl->context, "automation-started", G_CALLBACK(on_automation_started), impl.get());
    }
#endif

    impl->settings = webkit_settings_new();
    // The settings window gains nothing from the GPU, and it costs tens of megabytes.
    webkit_settings_set_hardware_acceleration_policy(impl->settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_back_forward_navigation_gestures(impl->settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(impl->settings, FALSE);
    // The pages play no media, draw no 3D, keep no database and never navigate back: those
    // parts of the engine stay off.
    webkit_settings_set_enable_page_cache(impl->settings, FALSE);
    webkit_settings_set_enable_webgl(impl->settings, FALSE);
    webkit_settings_set_enable_media(impl->settings, FALSE);
    webkit_settings_set_enable_webaudio(impl->settings, FALSE);
    webkit_settings_set_enable_mediasource(impl->settings, FALSE);
    webkit_settings_set_enable_media_stream(impl->settings, FALSE);
    webkit_settings_set_enable_webrtc(impl->settings, FALSE);
    webkit_settings_set_enable_encrypted_media(impl->settings, FALSE);
    webkit_settings_set_enable_html5_database(impl->settings, FALSE);
#ifdef MIREVO_TEST_AUTOMATION
    webkit_settings_set_enable_developer_extras(impl->settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(impl->settings, TRUE);
#endif

    GdkPixbuf* icon = pixbuf_from_png(shell_image("icon.png"));
    for (const config::WindowSettings& window : config::windows) {
        auto entry = std::make_unique<WebView>();
        entry->owner = impl.get();
        entry->label = std::string(window.label);
        entry->page = std::string(window.page);

        GtkWidget* frame = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        entry->window = frame;
        GtkWindow* gtk_window = GTK_WINDOW(frame);
        gtk_window_set_title(gtk_window, std::string(window.title).c_str());
        gtk_window_set_default_size(gtk_window, window.size.width, window.size.height);
        if (window.minimum_size) {
            GdkGeometry hints{};
            hints.min_width = window.minimum_size->width;
            hints.min_height = window.minimum_size->height;
            gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        if (window.centred) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
        gtk_window_set_resizable(gtk_window, window.resizable);
        if (!window.resizable) gtk_widget_set_size_request(frame, window.size.width, window.size.height);
        gtk_window_set_decorated(gtk_window, window.decorations);
        gtk_window_set_keep_above(gtk_window, window.always_on_top);
        gtk_window_set_skip_taskbar_hint(gtk_window, window.skip_taskbar);
        gtk_window_set_skip_pager_hint(gtk_window, window.skip_taskbar);
        gtk_window_set_deletable(gtk_window, window.closable);
        if (!window.minimizable) gtk_window_set_type_hint(gtk_window, GDK_WINDOW_TYPE_HINT_UTILITY);
        if (icon != nullptr) gtk_window_set_icon(gtk_window, icon);
        gtk_widget_realize(frame);

        g_signal_connect(frame, "delete-event", G_CALLBACK(on_delete), entry.get());
        g_signal_connect(frame, "focus-out-event", G_CALLBACK(on_focus_out), entry.get());
        g_signal_connect(frame, "configure-event", G_CALLBACK(on_configure), entry.get());
        g_signal_connect(frame, "window-state-event", G_CALLBACK(on_window_state), entry.get());
        g_signal_connect(frame, "show", G_CALLBACK(on_shown_or_hidden), entry.get());
        g_signal_connect(frame, "hide", G_CALLBACK(on_shown_or_hidden), entry.get());
        impl->views.push_back(std::move(entry));
    }
    if (icon != nullptr) g_object_unref(icon);
    return std::unique_ptr<WebWindows>(new EngineWindows(std::move(impl)));
}

std::expected<void, std::string> EngineWindows::emit(std::string_view event, const nlohmann::json& payload,
                                                  std::optional<std::string_view> window) {
    if (window && impl_->find(*window) == nullptr) return std::unexpected("no window " + std::string(*window));
    std::optional<std::string> script;
    for (const auto& view : impl_->views) {
        if (window && view->label != *window) continue;
        // A page not built yet listens to nothing: it asks for the whole view when it loads.
        // One that is loading gets what it cannot ask for when it listens.
        if (view->view == nullptr) continue;
        if (!view->listeners.listens(event)) {
            if (held_until_listened(event)) view->held.insert_or_assign(std::string(event), payload);
            continue;
        }
        if (!script) script = event_delivery_script(event, payload);
        webkit_web_view_evaluate_javascript(view->view, script->c_str(), static_cast<gssize>(script->size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
    return {};
}

void EngineWindows::set_event_handler(std::function<void(std::string_view, WindowEvent)> handler) {
    impl_->handler = std::move(handler);
}

bool EngineWindows::exists(std::string_view label) const { return impl_->find(label) != nullptr; }

void EngineWindows::show(std::string_view label) {
    if (WebView* view = impl_->to_show(label)) {
        impl_->mark_user_time(*view);
        gtk_widget_show(view->window);
    }
}

void EngineWindows::hide(std::string_view label) {
    if (WebView* view = impl_->find(label)) gtk_widget_hide(view->window);
}

void EngineWindows::unminimise(std::string_view label) {
    if (WebView* view = impl_->find(label)) {
        gtk_window_deiconify(GTK_WINDOW(view->window));
        // The window manager confirms later with a state event; until then the window counts
        // as restored, so that what opens it (the tray's Add phone) finds it visible.
        view->minimised = false;
    }
}

void EngineWindows::focus(std::string_view label) {
    // Presenting a window shows it.
    if (WebView* view = impl_->to_show(label)) {
        impl_->mark_user_time(*view);
        gtk_window_present_with_time(GTK_WINDOW(view->window), impl_->shell.event_time());
        gtk_widget_grab_focus(GTK_WIDGET(view->view));
    }
}

std::optional<bool> EngineWindows::is_visible(std::string_view label) const {
    const WebView* view = impl_->find(label);
    if (view == nullptr) return std::nullopt;
    return gtk_widget_get_visible(view->window) != 0;
}

std::optional<bool> EngineWindows::is_minimised(std::string_view label) const {
    const WebView* view = impl_->find(label);
    if (view == nullptr) return std::nullopt;
    return view->minimised;
}

std::optional<double> EngineWindows::scale_factor(std::string_view label) const {
    const WebView* view = impl_->find(label);
    if (view == nullptr) return std::nullopt;
    return static_cast<double>(gtk_widget_get_scale_factor(view->window));
}

void EngineWindows::set_size(std::string_view label, double width, double height) {
    WebView* view = impl_->find(label);
    if (view == nullptr) return;
    const int w = static_cast<int>(std::lround(width));
    const int h = static_cast<int>(std::lround(height));
    if (!gtk_window_get_resizable(GTK_WINDOW(view->window))) gtk_widget_set_size_request(view->window, w, h);
    gtk_window_resize(GTK_WINDOW(view->window), w, h);
}

void EngineWindows::set_position(std::string_view label, std::int32_t x, std::int32_t y) {
    WebView* view = impl_->find(label);
    if (view == nullptr) return;
    const double scale = gtk_widget_get_scale_factor(view->window);
    gtk_window_move(GTK_WINDOW(view->window), static_cast<int>(std::lround(x / scale)),
                    static_cast<int>(std::lround(y / scale)));
}

std::optional<WorkArea> EngineWindows::current_monitor(std::string_view label) const {
    const WebView* view = impl_->find(label);
    if (view == nullptr) return std::nullopt;
    GdkWindow* window = gtk_widget_get_window(view->window);
    if (window == nullptr) return std::nullopt;
    return work_area_of(gdk_display_get_monitor_at_window(gtk_widget_get_display(view->window), window));
}

std::optional<WorkArea> EngineWindows::primary_monitor() const {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // An X screen without a primary output names none; its first monitor stands for it.
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return work_area_of(monitor);
}

void EngineWindows::start_dragging(std::string_view label) {
    if (WebView* view = impl_->find(label)) {
        (void)impl_->shell_operation(*view, ShellOperation::WindowStartDragging, nlohmann::json::object());
    }
}

void EngineWindows::time_first_draw(std::string_view label, std::chrono::steady_clock::time_point since) {
#ifdef MIREVO_TEST_AUTOMATION
    static const bool wanted = [] {
        const char* text = g_getenv("MIREVO_TEST_DRAW_TIMES");
        return text != nullptr && std::string_view(text) == "1";
    }();
    if (!wanted) return;
    if (WebView* view = impl_->find(label)) view->draw_since = since;
#else
    (void)label;
    (void)since;
#endif
}

}  // namespace mirevo
