/*
 * Keeps a copy of the desktop's colour scheme and accent colour as the settings portal reports
 * them over the session bus. The constructor subscribes to changes and then reads both keys once.
 * After that, each matching signal is applied to a copy of the state, and the callback runs only
 * if the result differs. Signals and readers may be on different threads, so the shared state is
 * touched under a mutex. Without a session bus the object still works and reports an empty state.
 */
#include <gio/gio.h>

#include <mutex>
#include <string_view>

#include "platform/appearance.hpp"

namespace mirevo::platform {
namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance_namespace = "org.freedesktop.appearance";
// In milliseconds, and per call: the constructor blocks on these calls, so this bounds how long a
// silent portal can hold up the start.
constexpr int call_timeout_ms = 1000;

// A value as the portal sends it, with the variants around it taken off (Read wraps twice).
GVariant* unwrap(GVariant* value) {
    // Takes its own reference, so the loop can release each layer the same way and the caller's
    // value stays untouched. The result is the caller's to unref.
    GVariant* inner = g_variant_ref(value);
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    return inner;
}

// Changes only the field that the key names; an unknown key leaves the state as it was. A colour
// scheme of an unexpected type clears the old value instead of keeping it.
void apply(SystemAppearance& state, std::string_view key, GVariant* wrapped) {
    GVariant* value = unwrap(wrapped);
    if (key == "color-scheme") {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
            state.color_scheme = g_variant_get_uint32(value);
        } else {
            state.color_scheme.reset();
        }
    } else if (key == "accent-color") {
        // Cleared first, so a wrong type or a component outside 0 to 1 ends as no accent: (0.2,
        // 0.4, 1.0) is kept, (-1, -1, -1) leaves none.
        state.accent.reset();
        if (g_variant_is_of_type(value, G_VARIANT_TYPE("(ddd)"))) {
            Rgb rgb;
            g_variant_get(value, "(ddd)", &rgb.r, &rgb.g, &rgb.b);
            const auto in_range = [](double c) { return c >= 0.0 && c <= 1.0; };
            if (in_range(rgb.r) && in_range(rgb.g) && in_range(rgb.b)) state.accent = rgb;
        }
    }
    g_variant_unref(value);
}

class PortalAppearance final : public AppearanceSource {
public:
    explicit PortalAppearance(std::function<void()> changed) : changed_(std::move(changed)) {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus_ == nullptr) return;
        // Subscribed before the first reads, so that a change made while they run is not missed.
        // The namespace is matched against the signal's first argument.
        subscription_ = g_dbus_connection_signal_subscribe(bus_, portal_name, settings_interface, "SettingChanged",
                                                           portal_path, appearance_namespace,
                                                           G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
        // Collected in a local, so the mutex is not held during the blocking bus calls.
        SystemAppearance first;
        for (const char* key : {"color-scheme", "accent-color"}) {
            if (unreachable_) break;  // no portal: the start waits no longer for it
            if (GVariant* value = read(key)) {
                apply(first, key, value);
                g_variant_unref(value);
            }
        }
        std::lock_guard lock(mutex_);
        state_ = first;
    }
    ~PortalAppearance() override {
        if (bus_ == nullptr) return;
        // The session connection is shared within the process and may outlive this object, so
        // giving up the reference alone would leave on_signal registered with a dangling pointer.
        if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        g_object_unref(bus_);
    }
    PortalAppearance(const PortalAppearance&) = delete;
    PortalAppearance& operator=(const PortalAppearance&) = delete;

    SystemAppearance current() const override {
        std::lock_guard lock(mutex_);
        return state_;
    }

private:
    // ReadOne where the portal has it, else the older Read; null when neither answers.
    GVariant* read(const char* key) {
        for (const char* method : {"ReadOne", "Read"}) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(bus_, portal_name, portal_path, settings_interface, method,
                                                          g_variant_new("(ss)", appearance_namespace, key),
                                                          G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                                                          call_timeout_ms, nullptr, &error);
            if (reply == nullptr) {
                const bool gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                                  g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
                g_error_free(error);
                // Gives up on the second method here and on the second key in the constructor.
                // Otherwise a portal that never answers could cost four waits of 1000 ms, two keys
                // times two methods.
                if (gone) {
                    unreachable_ = true;
                    return nullptr;
                }
                continue;  // an older portal without ReadOne, or a key it does not have
            }
            // The child holds a reference of its own, so it outlives the reply; the caller must
            // unref it.
            GVariant* value = g_variant_get_child_value(reply, 0);
            g_variant_unref(reply);
            return value;
        }
        return nullptr;
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                          gpointer data) {
        auto* self = static_cast<PortalAppearance*>(data);
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
        const gchar* space = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // The two strings are borrowed from params and must not be freed; the variant is a new
        // reference, released below.
        g_variant_get(params, "(&s&sv)", &space, &key, &value);
        bool differs = false;
        if (std::string_view(space) == appearance_namespace) {
            std::lock_guard lock(self->mutex_);
            SystemAppearance next = self->state_;
            apply(next, key, value);
            differs = next != self->state_;
            self->state_ = next;
        }
        g_variant_unref(value);
        // Called after the lock is released, so the callback may call current() without a
        // deadlock.
        if (differs && self->changed_) {
            try {
                self->changed_();
            } catch (...) {
                // A GLib callback: nothing may be thrown through it.
            }
        }
    }

    std::function<void()> changed_;
    GDBusConnection* bus_ = nullptr;
    guint subscription_ = 0;
    bool unreachable_ = false;
    mutable std::mutex mutex_;
    SystemAppearance state_;
};

}  // namespace

std::unique_ptr<AppearanceSource> watch_appearance_portal(std::function<void()> changed) {
    return std::make_unique<PortalAppearance>(std::move(changed));
}

}  // namespace mirevo::platform
