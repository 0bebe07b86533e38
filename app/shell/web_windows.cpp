/*
 * Makes one GTK window for each entry of config::windows and carries out the program's orders on
 * them, each window found by its label. WebWindows::create starts the engine, makes the entries,
 * starts the first page and then builds the frames, which stay hidden until show or focus. Orders
 * go from EngineWindows to the shared Impl, and GTK's signals come back through the entry's owner
 * to the program's handler. Pages are built late, so an order or an event can meet a window whose
 * page does not exist yet.
 */
#include "app/shell/web_windows.hpp"

#include <cmath>
#include <utility>

#include "app/shell/asset_table.hpp"
#include "app/shell/web_pages.hpp"
#include "app/state/config.hpp"

namespace mirevo {
namespace {

// GDK gives the work area in logical units; the result is in device pixels. At scale 2, an area of
// 1920 by 1040 becomes 3840 by 2080. No monitor gives no area.
std::optional<WorkArea> work_area_of(GdkMonitor* monitor) {
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    const double scale = gdk_monitor_get_scale_factor(monitor);
    return WorkArea{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
}

// The stream reads the bytes in place, so they must last until the image is decoded. The caller
// owns the result. Empty or undecodable bytes give null, and create then sets no icon.
GdkPixbuf* pixbuf_from_png(std::string_view png) {
    if (png.empty()) return nullptr;
    GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    g_object_unref(stream);
    return pixbuf;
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

// GTK sends this signal for moves as well as for new sizes, so Resized can arrive with the size
// unchanged. FALSE lets GTK go on with its own handling.
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<WebView*>(data);
    view->owner->event(*view, WindowEvent::Resized);
    return FALSE;
}

// The flag is stored before the event goes out, so a handler that asks is_minimised gets the new
// state. Other state changes, such as maximising, arrive as Resized too.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* view = static_cast<WebView*>(data);
    view->minimised = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    view->owner->event(*view, WindowEvent::Resized);
    return FALSE;
}

// The event does not say which of the two happened; a handler can ask is_visible, which GTK has
// updated by then.
void on_shown_or_hidden(GtkWidget*, gpointer data) {
    auto* view = static_cast<WebView*>(data);
    view->owner->event(*view, WindowEvent::Other);
}

}  // namespace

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
    // Owns the entries that GTK's signal handlers point to, so it must outlive the windows; as a
    // member, it goes only after the destructor's body has destroyed them.
    std::unique_ptr<Impl> impl_;
};

}  // namespace

// With no handler set the event is dropped, as happens to whatever GTK signals while create is
// still running.
void deliver_window_event(WebHost& host, const std::function<void(std::string_view, WindowEvent)>& handler,
                          std::string_view label, WindowEvent event) noexcept {
    if (handler) run_module_body(host, "main", [&] { handler(label, event); });
}

// The order matters: late answers are cut off first, then waiting calls are finished, and only
// then do the windows go with their views.
EngineWindows::~EngineWindows() {
    impl_->alive.reset();
    // While the pages' contexts are still there to take the answer.
    impl_->replies.release("the window was closed");
    // Destroying a visible window hides it first, so the hide handler can still run here and use
    // the entry and its owner.
    for (auto& view : impl_->views) {
        if (view->window != nullptr) gtk_widget_destroy(view->window);
        if (view->content != nullptr) g_object_unref(view->content);
    }
    if (impl_->settings != nullptr) g_object_unref(impl_->settings);
    if (impl_->context != nullptr) g_object_unref(impl_->context);
}

std::expected<std::unique_ptr<WebWindows>, std::string> WebWindows::create(WebHost& shell, WebWindowsOptions options) {
    auto impl = std::make_unique<Impl>(shell, options);
    impl->start_engine();

    // Both loops walk config::windows in the same order, so views[i] belongs to windows[i]. The
    // entries are held by pointer, so their addresses stay good for the signal handlers while the
    // vector grows.
    for (const config::WindowSettings& window : config::windows) {
        auto entry = std::make_unique<WebView>();
        entry->owner = impl.get();
        entry->label = std::string(window.label);
        entry->page = std::string(window.page);
        impl->views.push_back(std::move(entry));
    }
    // The page about to show starts now: its web process starts while the windows are built.
    if (WebView* first = impl->find(impl->options.first)) impl->build_page(*first);
    // Runs once the first page has been started and before any GTK window exists.
    if (impl->options.before_windows) impl->options.before_windows();

    GdkPixbuf* icon = pixbuf_from_png(shell_image("icon.png"));
    for (std::size_t i = 0; i < config::windows.size(); ++i) {
        const config::WindowSettings& window = config::windows[i];
        WebView* entry = impl->views[i].get();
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
        // GTK sizes a window that is not resizable by what it requests, not by its default size,
        // so the request is what holds the configured size.
        if (!window.resizable) gtk_widget_set_size_request(frame, window.size.width, window.size.height);
        gtk_window_set_decorated(gtk_window, window.decorations);
        gtk_window_set_keep_above(gtk_window, window.always_on_top);
        gtk_window_set_skip_taskbar_hint(gtk_window, window.skip_taskbar);
        gtk_window_set_skip_pager_hint(gtk_window, window.skip_taskbar);
        gtk_window_set_deletable(gtk_window, window.closable);
        // This hint is only a request to the window manager, which decides how a utility window is
        // decorated.
        if (!window.minimizable) gtk_window_set_type_hint(gtk_window, GDK_WINDOW_TYPE_HINT_UTILITY);
        if (icon != nullptr) gtk_window_set_icon(gtk_window, icon);
        // Creates the GDK window without showing it, so mark_user_time and current_monitor have
        // one to work with before the first show.
        gtk_widget_realize(frame);

        g_signal_connect(frame, "delete-event", G_CALLBACK(on_delete), entry);
        g_signal_connect(frame, "focus-out-event", G_CALLBACK(on_focus_out), entry);
        g_signal_connect(frame, "configure-event", G_CALLBACK(on_configure), entry);
        g_signal_connect(frame, "window-state-event", G_CALLBACK(on_window_state), entry);
        g_signal_connect(frame, "show", G_CALLBACK(on_shown_or_hidden), entry);
        g_signal_connect(frame, "hide", G_CALLBACK(on_shown_or_hidden), entry);
        // Joins the page started above to its window; the other pages are built when their windows
        // are first shown.
        impl->place_page(*entry);
    }
    // Each window holds its own reference to the icon, so only the one from decoding is dropped.
    if (icon != nullptr) g_object_unref(icon);
    // Only the pointer moves; the Impl stays where it is, so each entry's owner remains valid.
    return std::unique_ptr<WebWindows>(new EngineWindows(std::move(impl)));
}

// An unknown label is the only error. A window whose page is missing or not listening still counts
// as success, and without a label the event goes to each window in turn.
std::expected<void, std::string> EngineWindows::emit(std::string_view event, const nlohmann::json& payload,
                                                  std::optional<std::string_view> window) {
    if (window && impl_->find(*window) == nullptr) return std::unexpected("no window " + std::string(*window));
    std::optional<std::string> script;
    for (const auto& view : impl_->views) {
        if (window && view->label != *window) continue;
        // A page not built yet listens to nothing: it asks for the whole view when it loads.
        // One that is loading gets what it cannot ask for when it listens.
        if (view->view == nullptr) continue;
        // An event that is not of the held kind is lost to this page. For a held one, two emits
        // before the page listens leave just the second payload.
        if (!view->listeners.listens(event)) {
            if (held_until_listened(event)) view->held.insert_or_assign(std::string(event), payload);
            continue;
        }
        // Built for the first page that listens and reused for the rest, so an event nobody
        // listens to costs no script.
        if (!script) script = event_delivery_script(event, payload);
        // No callback is given, so a script that fails in the page is not reported to the caller.
        webkit_web_view_evaluate_javascript(view->view, script->c_str(), static_cast<gssize>(script->size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
    return {};
}

// Replaces the earlier handler; an empty one turns the events off.
void EngineWindows::set_event_handler(std::function<void(std::string_view, WindowEvent)> handler) {
    impl_->handler = std::move(handler);
}

bool EngineWindows::exists(std::string_view label) const { return impl_->find(label) != nullptr; }

// The user time is set before the window is shown, because the window manager reads it when the
// window appears. An unknown label does nothing.
void EngineWindows::show(std::string_view label) {
    if (WebView* view = impl_->to_show(label)) {
        impl_->mark_user_time(*view);
        gtk_widget_show(view->window);
    }
}

// The page stays loaded behind the hidden window and keeps receiving events from emit.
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
        // Puts the keyboard in the page rather than on the frame. It needs the page's view, which
        // is why to_show comes first.
        gtk_widget_grab_focus(GTK_WIDGET(view->view));
    }
}

// No value means no such window. A minimised window still counts as visible to GTK, so a caller
// that cares must ask is_minimised as well.
std::optional<bool> EngineWindows::is_visible(std::string_view label) const {
    const WebView* view = impl_->find(label);
    if (view == nullptr) return std::nullopt;
    return gtk_widget_get_visible(view->window) != 0;
}

// Answers from the flag that on_window_state and unminimise keep, without asking the window
// manager.
std::optional<bool> EngineWindows::is_minimised(std::string_view label) const {
    const WebView* view = impl_->find(label);
    if (view == nullptr) return std::nullopt;
    return view->minimised;
}

// GTK 3 knows whole factors only, so the result is 1.0 or 2.0, never 1.5.
std::optional<double> EngineWindows::scale_factor(std::string_view label) const {
    const WebView* view = impl_->find(label);
    if (view == nullptr) return std::nullopt;
    return static_cast<double>(gtk_widget_get_scale_factor(view->window));
}

// The size is in logical units and is not divided by the scale, unlike the place in set_position.
// Halves round away from zero: 400.5 becomes 401.
void EngineWindows::set_size(std::string_view label, double width, double height) {
    WebView* view = impl_->find(label);
    if (view == nullptr) return;
    const int w = static_cast<int>(std::lround(width));
    const int h = static_cast<int>(std::lround(height));
    // A window that is not resizable follows its size request, so without this it would keep the
    // size that create requested.
    if (!gtk_window_get_resizable(GTK_WINDOW(view->window))) gtk_widget_set_size_request(view->window, w, h);
    gtk_window_resize(GTK_WINDOW(view->window), w, h);
}

// Takes device pixels, the unit of WorkArea, and GTK moves in logical ones. At scale 2, x = 1001
// gives 500.5 and so 501.
void EngineWindows::set_position(std::string_view label, std::int32_t x, std::int32_t y) {
    WebView* view = impl_->find(label);
    if (view == nullptr) return;
    // Kept as a double so that the divisions below are not cut to whole numbers before rounding.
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
    // With no monitor at all the pointer is still null here, and work_area_of turns that into no
    // value.
    return work_area_of(monitor);
}

// Takes the same path as shell_operation does for a page, with empty arguments; its result is
// dropped, since this call returns nothing.
void EngineWindows::start_dragging(std::string_view label) {
    if (WebView* view = impl_->find(label)) {
        (void)impl_->shell_operation(*view, ShellOperation::WindowStartDragging, nlohmann::json::object());
    }
}

void EngineWindows::time_first_draw(std::string_view label, std::chrono::steady_clock::time_point since) {
#ifdef MIREVO_TEST_AUTOMATION
    // Read once, at the first call, so changing the variable later has no effect. Only the exact
    // text 1 turns the timing on.
    static const bool wanted = [] {
        const char* text = g_getenv("MIREVO_TEST_DRAW_TIMES");
        return text != nullptr && std::string_view(text) == "1";
    }();
    if (!wanted) return;
    if (WebView* view = impl_->find(label)) view->draw_report.wait_from(since);
#else
    (void)label;
    (void)since;
#endif
}

}  // namespace mirevo
