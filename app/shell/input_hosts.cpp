/*
 * Connects two host interfaces of the input code to the program's App and to the shell's event
 * sink. A call that needs App reads shell_.app once into a local, then tests and uses that same
 * local, so a store made meanwhile cannot split one call between two states. While there is no
 * App, questions get a fixed answer and changes are dropped. Events and log lines do not depend on
 * App.
 */
#include "app/shell/input_hosts.hpp"

#include <vector>

#include "app/state/recent_events.hpp"
#include "app/text/language.hpp"
#include "core/server/registry.hpp"
#include "core/server/server.hpp"

namespace mirevo {
namespace {

class ProgramPumpHost final : public PumpHost {
public:
    explicit ProgramPumpHost(Shell& shell) : shell_(shell) {}
    bool app_registered() const override { return shell_.app.get() != nullptr; }
    bool input_monitor_enabled() const override {
        const auto app = shell_.app.get();
        return app && app->input_monitor.load();
    }
    // Sets the flag and returns its former value in one step, so of two callers at once only one
    // can get false. Without App the answer is true, as if the pad had been seen already, and
    // nothing is recorded.
    bool exchange_pad_seen() override {
        const auto app = shell_.app.get();
        return app ? app->pad_seen.exchange(true) : true;
    }
    void emit_changed() override { (void)mirevo::emit_changed(shell_.events()); }
    bool emit_to_main(std::string_view event, const nlohmann::json& payload) override {
        // An emit error comes back as false; its details are dropped here.
        return shell_.events().emit(event, payload, std::string_view("main")).has_value();
    }

private:
    Shell& shell_;
};

class ProgramRefusalHost final : public RefusalHost {
public:
    explicit ProgramRefusalHost(Shell& shell) : shell_(shell) {}

    bool app_registered() const override { return shell_.app.get() != nullptr; }
    bool has_blocked_app() const override {
        const auto app = shell_.app.get();
        // The mirevo:: prefix is needed wherever a method calls a free function of its own name:
        // the member hides it from plain lookup.
        return app && mirevo::has_blocked_app(*app->server);
    }
    void set_blocked_app(std::optional<std::string> name) override {
        if (const auto app = shell_.app.get()) mirevo::set_blocked_app(*app->server, std::move(name));
    }
    bool connected_phones_have_bt() const override {
        const auto app = shell_.app.get();
        return app && mirevo::connected_phones_have_bt(*app->server);
    }
    void set_blocked_program(std::optional<std::string> name) override {
        if (const auto app = shell_.app.get()) *app->blocked_app.lock() = std::move(name);
    }
    void set_notice(std::string_view kind, std::chrono::steady_clock::time_point at) override {
        // The right side is evaluated first, so the Notice is built before the lock is taken. The
        // lock's temporary then lives to the end of the statement, which covers the assignment.
        if (const auto app = shell_.app.get()) *app->notice.lock() = Notice{std::string(kind), at};
    }
    void clear_notice_of_kind(std::string_view kind) override {
        if (const auto app = shell_.app.get()) mirevo::clear_notice_of_kind(*app, kind);
    }
    bool may_notify(std::string_view kind) override {
        const auto app = shell_.app.get();
        return app && mirevo::may_notify(app->toasts, kind);
    }
    void forget_notice_time(std::string_view kind) override {
        if (const auto app = shell_.app.get()) mirevo::forget_notice_time(app->toasts, kind);
    }
    std::string translate(std::string_view key, TextValues values) const override {
        std::vector<TextValue> pairs;
        pairs.reserve(values.size());
        for (const auto& [name, value] : values) pairs.push_back({name, value});
        return mirevo::translate(key, pairs);
    }
    void show_toast(const Toast& toast) override {
        const auto app = shell_.app.get();
        if (!app) return;
        std::optional<ToastAction> action;
        // The action's second field stays empty, where the network toasts put a URI.
        if (toast.action) action = ToastAction{*toast.action, {}};
        // An empty tag becomes nullopt, so that "no tag" is not passed on as a tag of length zero.
        mirevo::show_toast(app->toasts, toast.title, toast.body, std::move(action),
                           ToastNotice{toast.tag.empty() ? std::nullopt : std::optional<std::string>(toast.tag),
                                       toast.warning_picture});
    }
    void remove_toast(std::string_view tag) override {
        if (const auto app = shell_.app.get()) mirevo::remove_toast(app->toasts, tag);
    }
    void emit_changed() override { (void)mirevo::emit_changed(shell_.events()); }
    void capture(std::string_view event, const nlohmann::json& properties) override {
        if (const auto app = shell_.app.get()) app->telemetry->capture(event, properties);
    }
    void log_event(std::string_view line) override { process_recent_events()->log_event_str(line); }

private:
    Shell& shell_;
};

}  // namespace

// The caller shares ownership of the host, but the host only refers to the shell, which must
// outlive it.
std::shared_ptr<PumpHost> program_pump_host(Shell& shell) { return std::make_shared<ProgramPumpHost>(shell); }
std::shared_ptr<RefusalHost> program_refusal_host(Shell& shell) { return std::make_shared<ProgramRefusalHost>(shell); }

}  // namespace mirevo
