#include "app/shell/web_pages.hpp"

#include <libsoup/soup.h>

#include <iostream>
#include <utility>

#include "app/commands/ui_events.hpp"
#include "app/shell/asset_table.hpp"
#include "app/shell/first_draw.hpp"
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

#ifdef MIREVO_TEST_AUTOMATION
void say_drawn(const WebView& view, double ms) {
    std::cout << "mirevo: drawn " << view.label << ' ' << ms << std::endl;
}

gboolean on_view_drawn(GtkWidget*, cairo_t*, gpointer data) {
    auto* view = static_cast<WebView*>(data);
    if (const auto ms = view->draw_report.drawn(std::chrono::steady_clock::now())) say_drawn(*view, *ms);
    return FALSE;
}

// After the load's end, the engine's last draw before it counts if nothing is drawn after it.
void settle_draw_report(WebView& view) {
    struct Settle {
        std::weak_ptr<bool> alive;
        WebView* view;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(DrawReport::settle_time.count()),
        +[](gpointer data) -> gboolean {
            const auto* settle = static_cast<Settle*>(data);
            if (settle->alive.expired()) return G_SOURCE_REMOVE;
            if (const auto ms = settle->view->draw_report.settled()) say_drawn(*settle->view, *ms);
            return G_SOURCE_REMOVE;
        },
        new Settle{view.owner->alive, &view}, +[](gpointer data) { delete static_cast<Settle*>(data); });
}
#endif

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* view = static_cast<WebView*>(data);
    // A new document has none of the old one's listeners.
    if (event == WEBKIT_LOAD_COMMITTED) {
        view->listeners.clear();
        view->draw_report.committed();
    }
#ifdef MIREVO_TEST_AUTOMATION
    if (event == WEBKIT_LOAD_FINISHED && view->draw_report.load_finished()) settle_draw_report(*view);
#endif
}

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

void WebWindows::Impl::start_engine() {
    options.automation = options.automation && automation_requested();
    context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, std::string(asset_scheme).c_str(), serve_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(asset_scheme).c_str());
    // The pages' scripts are modules, and the engine fetches modules in CORS mode: a scheme not
    // marked as CORS-enabled gets none of them, even from its own origin.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(asset_scheme).c_str());
    // A small memory cache, not none: the engine fetches a page's scripts ahead of the parser and
    // keeps them there. With no cache each script was asked for a second time when the parser
    // reached it, one after another, which held the settings window's script back by about
    // 100 ms; and the two pages now share the files they both load.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
#ifdef MIREVO_TEST_AUTOMATION
    if (options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
#endif

    settings = webkit_settings_new();
    // The settings window gains nothing from the GPU, and it costs tens of megabytes.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The pages play no media, draw no 3D, keep no database and never navigate back: those
    // parts of the engine stay off.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_html5_database(settings, FALSE);
#ifdef MIREVO_TEST_AUTOMATION
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
}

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

void WebWindows::Impl::place_page(WebView& entry) {
    if (entry.view == nullptr || entry.window == nullptr || gtk_widget_get_parent(GTK_WIDGET(entry.view)) != nullptr) {
        return;
    }
    gtk_container_add(GTK_CONTAINER(entry.window), GTK_WIDGET(entry.view));
    gtk_widget_show(GTK_WIDGET(entry.view));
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
    place_page(entry);
    webkit_web_view_load_uri(entry.view, page_uri(entry.page).c_str());
    // The web process has started with the first page; what starts later sees GTK's probe
    // again.
    if (related == nullptr) shell.give_back_gtk_gl();
}

}  // namespace mirevo
