/*
 * Puts a tray icon on the desktop through an AppIndicator subclass whose fallback hooks supply a
 * GTK status icon when the library asks for one. TrayIcon::Impl holds the shared state: the
 * setters for image, tooltip and visibility store the new value there and pass it to the indicator
 * and to a status icon in use, so a fallback made later starts from the current values. Clicks
 * reach the handlers from the status icon's signals or from a filter on the session bus, menu
 * choices from the items' activate signal. A proxy of the StatusNotifier watcher tells whether a
 * host is there.
 */
#include "app/shell/tray_icon.hpp"

// The XEmbed status icon is deprecated in GTK 3, and it is still the one way to a tray that
// has no StatusNotifier host.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fstream>

#include "app/shell/asset_table.hpp"
#include "app/shell/shell.hpp"

namespace mirevo {

// The ampersands are resolved first, then each underscore is doubled: "R&&D_1" becomes "R&D_1" and
// then "R&D__1", which GTK draws as "R&D_1".
std::string mnemonic_label(std::string_view label) {
    std::string out;
    for (char c : toolkit_label(label)) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

void deliver_tray_click(const TrayHandlers& handlers, const TrayClick& click, std::optional<TrayRect> rect,
                        RectUnits units) noexcept {
    if (handlers.on_click) run_thread_body("main", [&] { handlers.on_click(click, rect, units); });
}

void deliver_tray_menu(const TrayHandlers& handlers, std::string_view id) noexcept {
    if (handlers.on_menu) run_thread_body("main", [&] { handlers.on_menu(id); });
}

namespace {

// Must stay equal to the stem of the file that write_image creates, because the indicator finds
// the image by this name in the icon folder.
constexpr const char* image_name(TrayImage image) {
    return image == TrayImage::Connected ? "mirevo-tray-connected" : "mirevo-tray-waiting";
}
constexpr std::string_view image_file(TrayImage image) {
    return image == TrayImage::Connected ? "tray-connected.png" : "tray-waiting.png";
}

// Returns a reference the caller must release, or null when the image is absent or cannot be
// decoded. The stream gets no free function, so it only borrows the bytes, and decoding ends
// before it is released.
GdkPixbuf* image_pixbuf(TrayImage image) {
    const std::string_view png = shell_image(image_file(image));
    if (png.empty()) return nullptr;
    GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    g_object_unref(stream);
    return pixbuf;
}

std::expected<void, std::string> write_image(const std::filesystem::path& folder, TrayImage image) {
    const std::string_view png = shell_image(image_file(image));
    if (png.empty()) return std::unexpected("the program carries no tray image");
    const std::filesystem::path file = folder / (std::string(image_name(image)) + ".png");
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    // Closing flushes the buffer, so the test below also catches a write that fails only at that
    // point, such as on a full disk.
    out.close();
    if (!out) return std::unexpected("cannot write " + file.string());
    return {};
}

}  // namespace

// The indicator with the library's fallback replaced by a status icon of our own, so that a
// left click and the icon's rectangle reach the program.
struct MirevoIndicator {
    // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
    // parent type, and the casts in this code rely on the same layout.
    AppIndicator parent;
    // Not owned. Null from mirevo_indicator_init until create sets it, and again once ~TrayIcon
    // clears it, so the fallback hooks check it before use.
    TrayIcon::Impl* owner;
};
struct MirevoIndicatorClass {
    AppIndicatorClass parent_class;
};

struct TrayIcon::Impl {
    AppIndicator* indicator = nullptr;
    GtkStatusIcon* status_icon = nullptr;  // while the fallback is in use
    // Borrowed: the indicator holds the reference. It is kept here for the status icon's popup and
    // replaced on each set_menu.
    GtkWidget* menu = nullptr;
    GDBusConnection* bus = nullptr;  // where the StatusNotifier host's calls arrive
    // The id that removes the bus filter again; it has a meaning only while bus is not null.
    guint filter = 0;
    GDBusProxy* watcher = nullptr;  // org.kde.StatusNotifierWatcher, whether or not it runs
    TrayHandlers handlers;
    TrayImage image = TrayImage::Waiting;
    std::string tooltip;
    bool visible = true;

    void click(TrayButton button, ClickPhase phase, std::optional<TrayRect> rect, RectUnits units) {
        // Called from GTK and D-Bus signals.
        deliver_tray_click(handlers, TrayClick{button, phase}, rect, units);
    }
};

// The macro declares mirevo_indicator_init and mirevo_indicator_class_init as static functions in
// this namespace. Their definitions further down therefore stand outside the unnamed namespace,
// where they would be different functions.
G_DEFINE_TYPE(MirevoIndicator, mirevo_indicator, APP_INDICATOR_TYPE)

namespace {

TrayIcon::Impl* owner_of(AppIndicator* indicator) {
    return reinterpret_cast<MirevoIndicator*>(indicator)->owner;
}

std::optional<TrayRect> status_icon_rect(GtkStatusIcon* icon) {
    GdkRectangle area{};
    if (!gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr)) return std::nullopt;
    return TrayRect{static_cast<double>(area.x), static_cast<double>(area.y), static_cast<double>(area.width),
                    static_cast<double>(area.height)};
}

// Serves both the press and the release signal, so the phase comes from the event's type. A double
// click also brings its ordinary presses and releases, and a triple press counts as Press.
gboolean on_status_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer data) {
    auto* impl = static_cast<TrayIcon::Impl*>(data);
    const TrayButton button = event->button == 1   ? TrayButton::Left
                              : event->button == 2 ? TrayButton::Middle
                              : event->button == 3 ? TrayButton::Right
                                                   : TrayButton::Other;
    const ClickPhase phase = event->type == GDK_BUTTON_RELEASE ? ClickPhase::Release
                             : event->type == GDK_2BUTTON_PRESS ? ClickPhase::DoubleClick
                                                                : ClickPhase::Press;
    impl->click(button, phase, status_icon_rect(icon), RectUnits::Logical);
    // The right button opens the menu ("popup-menu"); the left one never does.
    return button == TrayButton::Left ? TRUE : FALSE;
}

void on_status_popup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* impl = static_cast<TrayIcon::Impl*>(data);
    if (impl->menu != nullptr) gtk_menu_popup_at_pointer(GTK_MENU(impl->menu), nullptr);
}

// Called by the library when it wants a status icon in place of the StatusNotifier item, which can
// be long after create. Image, tooltip and visibility are therefore taken from Impl as they stand
// now. An unreadable image still yields an icon, only without a picture. The returned reference is
// given up in indicator_unfallback.
GtkStatusIcon* indicator_fallback(AppIndicator* indicator) {
    TrayIcon::Impl* impl = owner_of(indicator);
    if (impl == nullptr) return gtk_status_icon_new();
    GdkPixbuf* pixbuf = image_pixbuf(impl->image);
    GtkStatusIcon* icon = pixbuf != nullptr ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new();
    if (pixbuf != nullptr) g_object_unref(pixbuf);
    gtk_status_icon_set_title(icon, "Mirevo");
    gtk_status_icon_set_tooltip_text(icon, impl->tooltip.c_str());
    gtk_status_icon_set_visible(icon, impl->visible);
    g_signal_connect(icon, "button-press-event", G_CALLBACK(on_status_button), impl);
    g_signal_connect(icon, "button-release-event", G_CALLBACK(on_status_button), impl);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(on_status_popup), impl);
    impl->status_icon = icon;
    return icon;
}

void indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
    TrayIcon::Impl* impl = owner_of(indicator);
    // Forgets the icon before its reference is dropped, so that the setters and host_present do
    // not touch a released object. The comparison keeps a different, newer icon in place.
    if (impl != nullptr && impl->status_icon == icon) impl->status_icon = nullptr;
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
}

void on_item(GtkMenuItem*, gpointer data) {
    // The id and the owner travel with the item; see append_items.
    auto* pair = static_cast<std::pair<TrayIcon::Impl*, std::string>*>(data);
    deliver_tray_menu(pair->first->handlers, pair->second);
}

// The indicator library answers a host's secondary activation (its middle click) only with
// a menu item it would activate, which would have to show in the menu. The call is watched
// for on the bus instead, on the bus's own thread, and handed to the event loop.
GDBusMessage* watch_secondary_activate(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    // The filter sees every message on the connection, outgoing ones and replies included; only
    // incoming method calls can be a host's activation.
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        const char* interface = g_dbus_message_get_interface(message);
        const char* member = g_dbus_message_get_member(message);
        const char* path = g_dbus_message_get_path(message);
        if (interface != nullptr && member != nullptr && path != nullptr &&
            std::string_view(interface) == "org.kde.StatusNotifierItem" &&
            std::string_view(member) == "SecondaryActivate" &&
            std::string_view(path).starts_with("/org/ayatana/NotificationItem/")) {
            g_main_context_invoke(
                nullptr,
                [](gpointer impl) -> gboolean {
                    // The rectangle is left out because none is known here, so the units passed
                    // with it carry no meaning.
                    static_cast<TrayIcon::Impl*>(impl)->click(TrayButton::Middle, ClickPhase::Release, std::nullopt,
                                                              RectUnits::Physical);
                    return G_SOURCE_REMOVE;
                },
                data);
        }
    }
    // Handing the message back unchanged lets it go on to the library; returning null would drop
    // it, and the caller would get no answer from the indicator.
    return message;
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kHostRegistered = "IsStatusNotifierHostRegistered";

// Reads the watcher's host flag again and keeps it as the proxy's cached value; the watcher
// tells of a host coming or going by signals, not always by a property change.
void refresh_host_flag(GDBusProxy* watcher) {
    // Asynchronous, so a slow watcher does not hold up the event loop; the call gives up after
    // 2000 ms. The pending call keeps the proxy alive until the callback has run.
    g_dbus_proxy_call(
        watcher, "org.freedesktop.DBus.Properties.Get", g_variant_new("(ss)", kWatcherName, kHostRegistered),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, nullptr);
            // A failed or timed-out call leaves the cached flag as it was.
            if (reply == nullptr) return;
            GVariant* boxed = nullptr;
            g_variant_get(reply, "(v)", &boxed);
            if (boxed != nullptr && g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN)) {
                // The proxy takes its own reference to the value, so the one obtained from the
                // reply is still released below.
                g_dbus_proxy_set_cached_property(G_DBUS_PROXY(source), kHostRegistered, boxed);
            }
            if (boxed != nullptr) g_variant_unref(boxed);
            g_variant_unref(reply);
        },
        nullptr);
}

void on_watcher_signal(GDBusProxy* watcher, const char*, const char* signal, GVariant*, gpointer) {
    const std::string_view name(signal);
    if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered") refresh_host_flag(watcher);
}

void on_watcher_owner(GObject* watcher, GParamSpec*, gpointer) {
    // A watcher that starts later comes with its own flag; one that ends leaves none.
    if (char* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(watcher)); owner != nullptr) {
        g_free(owner);
        refresh_host_flag(G_DBUS_PROXY(watcher));
    }
}

// Calls itself for submenus, so entries may nest to any depth. An entry without an id gets no
// activate handler and does nothing when chosen, even if it is enabled.
void append_items(TrayIcon::Impl* impl, GtkWidget* menu, const std::vector<TrayMenuEntry>& entries) {
    for (const TrayMenuEntry& entry : entries) {
        GtkWidget* item = nullptr;
        if (entry.kind == TrayMenuEntry::Kind::Separator) {
            item = gtk_separator_menu_item_new();
        } else {
            item = gtk_menu_item_new_with_mnemonic(mnemonic_label(entry.label).c_str());
            gtk_widget_set_sensitive(item, entry.enabled);
            if (entry.kind == TrayMenuEntry::Kind::Submenu) {
                GtkWidget* submenu = gtk_menu_new();
                append_items(impl, submenu, entry.children);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
            } else if (!entry.id.empty()) {
                // The pair belongs to the signal connection: the destroy function below deletes it
                // when the closure goes, which happens along with the item when a menu is
                // replaced.
                auto* data = new std::pair<TrayIcon::Impl*, std::string>(impl, entry.id);
                g_signal_connect_data(
                    item, "activate", G_CALLBACK(on_item), data,
                    [](gpointer p, GClosure*) { delete static_cast<std::pair<TrayIcon::Impl*, std::string>*>(p); },
                    GConnectFlags(0));
            }
        }
        // GTK 3 widgets start hidden, so an item that is not shown would be missing from the menu.
        gtk_widget_show(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
}

}  // namespace

// Replaces the two virtual functions for this class only; the library then calls them wherever it
// would make or remove its own status icon.
static void mirevo_indicator_class_init(MirevoIndicatorClass* klass) {
    klass->parent_class.fallback = indicator_fallback;
    klass->parent_class.unfallback = indicator_unfallback;
}
static void mirevo_indicator_init(MirevoIndicator* self) { self->owner = nullptr; }

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Impl is freed after this body, so the sources that hold a pointer to it are dealt with first:
// the bus filter is removed and the indicator's owner cleared. The watcher's signal handlers carry
// no pointer to Impl, so releasing the proxy needs no such step.
TrayIcon::~TrayIcon() {
    if (impl_->watcher != nullptr) g_object_unref(impl_->watcher);
    if (impl_->bus != nullptr) {
        g_dbus_connection_remove_filter(impl_->bus, impl_->filter);
        g_object_unref(impl_->bus);
    }
    if (impl_->indicator != nullptr) {
        // Cleared before the release, since the library may still call the unfallback hook while
        // the indicator is torn down, or later if something else holds a reference.
        reinterpret_cast<MirevoIndicator*>(impl_->indicator)->owner = nullptr;
        g_object_unref(impl_->indicator);
    }
}

// The order matters: image files, indicator, owner, bus, menu, and only then the active status.
// The early returns before the owner is set leave no GTK or bus object behind; after the TrayIcon
// exists, its destructor does the releasing, as when set_menu fails.
std::expected<std::shared_ptr<TrayIcon>, std::string> TrayIcon::create(std::string_view id,
                                                                       const std::filesystem::path& icon_folder,
                                                                       TrayImage image, const std::string& tooltip,
                                                                       const TrayMenuModel& menu,
                                                                       TrayHandlers handlers) {
    auto impl = std::make_unique<Impl>();
    impl->handlers = std::move(handlers);
    impl->image = image;
    impl->tooltip = tooltip;

    std::error_code error;
    std::filesystem::create_directories(icon_folder, error);
    if (error) return std::unexpected("cannot create " + icon_folder.string() + ": " + error.message());
    // Both images are written at once, so a later set_image only has to name the other one.
    for (TrayImage each : {TrayImage::Waiting, TrayImage::Connected}) {
        if (auto written = write_image(icon_folder, each); !written) return std::unexpected(written.error());
    }

    // The owner must be known before the library may call the fallback, so the object is
    // made without registering and told its parts afterwards.
    GObject* object = G_OBJECT(g_object_new(mirevo_indicator_get_type(), "id", std::string(id).c_str(), "category",
                                            "ApplicationStatus", "icon-theme-path", icon_folder.c_str(), nullptr));
    if (object == nullptr) return std::unexpected("the tray icon cannot be created");
    reinterpret_cast<MirevoIndicator*>(object)->owner = impl.get();
    impl->indicator = APP_INDICATOR(object);
    app_indicator_set_icon_full(impl->indicator, image_name(image), "Mirevo");
    app_indicator_set_title(impl->indicator, tooltip.c_str());
    // A missing session bus is no error: the icon is still built, without secondary activation,
    // and host_present then depends on the status icon alone.
    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (impl->bus != nullptr) {
        impl->filter = g_dbus_connection_add_filter(impl->bus, watch_secondary_activate, impl.get(), nullptr);
        // Not started on demand: a watcher that nobody runs means no host.
        impl->watcher = g_dbus_proxy_new_sync(impl->bus, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr, kWatcherName,
                                              "/StatusNotifierWatcher", kWatcherName, nullptr, nullptr);
        if (impl->watcher != nullptr) {
            g_signal_connect(impl->watcher, "g-signal", G_CALLBACK(on_watcher_signal), nullptr);
            g_signal_connect(impl->watcher, "notify::g-name-owner", G_CALLBACK(on_watcher_owner), nullptr);
        }
    }
    // Moving the unique_ptr leaves Impl at the same address, so the pointers already given to the
    // indicator and the bus filter stay valid. The constructor is private, which rules out
    // std::make_shared.
    auto icon = std::shared_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
    if (auto set = icon->set_menu(menu); !set) return std::unexpected(set.error());
    // A new indicator starts as passive, so nothing is shown before the menu is in place.
    app_indicator_set_status(icon->impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return icon;
}

std::expected<void, std::string> TrayIcon::set_menu(const TrayMenuModel& model) {
    GtkWidget* menu = gtk_menu_new();
    if (menu == nullptr) return std::unexpected("the tray menu cannot be created");
    append_items(impl_.get(), menu, model);
    app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
    // The indicator has by now taken the new menu and let go of the old one, so the stored pointer
    // must change with it, or the next popup would use a released menu.
    impl_->menu = menu;
    return {};
}

// Can fail only while the status icon is in use. By then the stored image and the indicator's icon
// have already changed, and only the status icon keeps its old picture.
std::expected<void, std::string> TrayIcon::set_image(TrayImage image) {
    impl_->image = image;
    app_indicator_set_icon_full(impl_->indicator, image_name(image), "Mirevo");
    if (impl_->status_icon != nullptr) {
        GdkPixbuf* pixbuf = image_pixbuf(image);
        if (pixbuf == nullptr) return std::unexpected("the tray image cannot be read");
        gtk_status_icon_set_from_pixbuf(impl_->status_icon, pixbuf);
        g_object_unref(pixbuf);
    }
    return {};
}

// The indicator has no plain tooltip here, so the text goes to its title; the status icon gets a
// real tooltip.
std::expected<void, std::string> TrayIcon::set_tooltip(const std::string& tooltip) {
    impl_->tooltip = tooltip;
    app_indicator_set_title(impl_->indicator, tooltip.c_str());
    if (impl_->status_icon != nullptr) gtk_status_icon_set_tooltip_text(impl_->status_icon, tooltip.c_str());
    return {};
}

bool TrayIcon::host_present() const {
    if (impl_->watcher != nullptr) {
        // A running watcher decides alone: if its flag is false, the answer is false even when a
        // status icon is embedded. The XEmbed test below counts only when nobody owns the
        // watcher's name.
        if (char* owner = g_dbus_proxy_get_name_owner(impl_->watcher); owner != nullptr) {
            g_free(owner);
            GVariant* flag = g_dbus_proxy_get_cached_property(impl_->watcher, kHostRegistered);
            // A watcher that does not tell is taken at its word that it runs for a host.
            const bool registered = flag == nullptr || !g_variant_is_of_type(flag, G_VARIANT_TYPE_BOOLEAN) ||
                                    g_variant_get_boolean(flag) != FALSE;
            if (flag != nullptr) g_variant_unref(flag);
            return registered;
        }
    }
    return impl_->status_icon != nullptr && gtk_status_icon_is_embedded(impl_->status_icon) != FALSE;
}

// Hiding sets the passive status and keeps the indicator, its menu and its image, so showing it
// again needs no rebuild.
std::expected<void, std::string> TrayIcon::set_visible(bool visible) {
    impl_->visible = visible;
    app_indicator_set_status(impl_->indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    if (impl_->status_icon != nullptr) gtk_status_icon_set_visible(impl_->status_icon, visible);
    return {};
}

}  // namespace mirevo
