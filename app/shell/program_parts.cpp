/*
 * Implements several of the program's interfaces by forwarding to the free functions of the shell,
 * toast, driver and language code. The adapters hold the shell by reference, so it must outlive
 * them. Those that work on App share its ownership and use it without a null test, so they must be
 * made once App exists. Driver changes leave the calling thread: the work and its reply slot go to
 * the shell's blocking pool, and the page's answer is given from there.
 */
#include "app/shell/program_parts.hpp"

#include "app/state/panic_hook.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <iostream>

#include <nlohmann/json.hpp>

#include "app/driver/driver_commands.hpp"
#include "app/shell/quit.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/windows.hpp"
#include "app/state/install_kind.hpp"
#include "app/state/toasts.hpp"
#include "app/text/language.hpp"

namespace mirevo {
namespace {

class ShellDesktop final : public DesktopShell {
public:
    explicit ShellDesktop(Shell& shell) : shell_(shell) {}

    // The prefix reaches the free function; without it the name would find this member, which
    // takes no argument.
    void refresh_tray() override { mirevo::refresh_tray(shell_); }
    void show_main_window() override { mirevo::show_main_window(shell_); }
    void hide_flyout_window() override { mirevo::hide_flyout_window(shell_); }
    std::expected<void, std::string> apply_icon_place(std::string_view place) override {
        return mirevo::apply_icon_place(shell_, place);
    }
    // Both values are doubles, so swapping height and width would still compile.
    void fit_flyout(double height, double width) override { flyout_fit(shell_, height, width); }
    void begin_quit() override { mirevo::begin_quit(shell_); }

private:
    Shell& shell_;
};

class AppDriverHost final : public DriverHost {
public:
    AppDriverHost(Shell& shell, std::shared_ptr<App> app) : shell_(shell), app_(std::move(app)) {}

    // The pad is a uinput device here.
    bool pad_needs_driver() const override { return false; }
    // The inner call is the free function, whose result text() turns into the string that is
    // returned.
    std::string install_kind() const override { return std::string(text(mirevo::install_kind())); }
    // Returns the former value in the same step as it sets the new one: a caller that passes true
    // and gets true back knows that a change was already running, with no gap between test and
    // set.
    bool exchange_change_running(bool running) override { return app_->driver_busy.exchange(running); }
    void emit_changed() override { (void)mirevo::emit_changed(shell_.events()); }
    void capture(std::string_view event, const nlohmann::json& properties) override {
        app_->telemetry->capture(event, properties);
    }
    std::string translate(std::string_view key) const override { return mirevo::translate(key); }

private:
    Shell& shell_;
    std::shared_ptr<App> app_;
};

class ProgramDriverCommands final : public DriverCommands {
public:
    // The host takes over the App handle; the shell reference is also kept here, because
    // run_blocking needs its pool.
    ProgramDriverCommands(Shell& shell, std::shared_ptr<App> app, DriverRelease release)
        : shell_(shell), host_(std::make_shared<AppDriverHost>(shell, std::move(app))), release_(std::move(release)) {}

    void install_gamepad_driver(ReplySlot reply) override {
        // The work captures its own handle to the host and a copy of the release, not this, so it
        // can still run after the commands object is gone. The shell is still needed then, as the
        // host refers to it.
        run_blocking([host = host_, release = release_](ReplySlot slot) {
            // Made on the pool thread for this one change, and destroyed after the reply has been
            // answered.
            const platform::DriverFacilities facilities = platform::create_driver_facilities();
            answer(slot, mirevo::install_gamepad_driver(*host, facilities, release));
        }, std::move(reply));
    }
    void uninstall_gamepad_driver(ReplySlot reply) override {
        run_blocking([host = host_](ReplySlot slot) {
            const platform::DriverFacilities facilities = platform::create_driver_facilities();
            answer(slot, mirevo::uninstall_gamepad_driver(*host, facilities));
        }, std::move(reply));
    }

private:
    // Success answers with JSON null, since there is no value to give; a failure passes its error
    // text on to the caller.
    static void answer(ReplySlot& slot, const std::expected<void, std::string>& result) {
        if (result) {
            slot.answer(nlohmann::ordered_json(nullptr));
        } else {
            slot.answer(std::unexpected(result.error()));
        }
    }

    // A change blocks for minutes: it goes to the blocking pool, never a runtime thread. A
    // slot whose work the pool drops at its end rejects the call by itself.
    template <class Work>
    void run_blocking(Work work, ReplySlot reply) {
        // The slot is moved, not copied, from the caller into the posted work and from there into
        // the call that answers it. That is why the lambda is mutable: in a const one the captured
        // slot could not be moved out.
        asio::post(shell_.blocking_pool(), [work = std::move(work), reply = std::move(reply)]() mutable {
            // Capturing by reference is sound as long as run_thread_body calls the body before it
            // returns, because work and reply live in the enclosing lambda.
            run_thread_body("driver change", [&] { work(std::move(reply)); });
        });
    }

    Shell& shell_;
    std::shared_ptr<AppDriverHost> host_;
    DriverRelease release_;
};

class AppNetworkWatchHost final : public NetworkWatchHost {
public:
    AppNetworkWatchHost(Shell& shell, std::shared_ptr<App> app, std::shared_ptr<RecentEvents> log)
        : shell_(shell), app_(std::move(app)), log_(std::move(log)) {}

    bool may_notify(std::string_view kind) override { return mirevo::may_notify(app_->toasts, kind); }
    void forget_notice_time(std::string_view kind) override { mirevo::forget_notice_time(app_->toasts, kind); }
    void show_toast(const NetworkToast& toast) override {
        std::optional<ToastAction> action;
        // The label decides: without one the toast has no action, and a URI given alone is
        // ignored.
        if (!toast.action_label.empty()) action = ToastAction{toast.action_label, toast.action_uri};
        mirevo::show_toast(app_->toasts, toast.title, toast.body, std::move(action),
                           ToastNotice{toast.tag.empty() ? std::nullopt : std::optional<std::string>(toast.tag),
                                       toast.sticky});
    }
    void remove_toast(std::string_view tag) override { mirevo::remove_toast(app_->toasts, tag); }
    void emit_changed() override { (void)mirevo::emit_changed(shell_.events()); }
    void capture(std::string_view event, const nlohmann::json& properties) override {
        app_->telemetry->capture(event, properties);
    }
    // Lines go to the log handed in at construction, where the refusal host asks for the
    // process-wide one at each call.
    void log_event(std::string_view line) override { log_->log_event_str(line); }
    std::string translate(std::string_view key) const override { return mirevo::translate(key); }
    // Passes the exception on under the fixed label "mv-network", so that the report can be told
    // from those of other threads.
    void report_panic(std::exception_ptr error) override { mirevo::report_panic("mv-network", error); }

private:
    Shell& shell_;
    std::shared_ptr<App> app_;
    std::shared_ptr<RecentEvents> log_;
};

}  // namespace

// The handle counts no references: copies of it do not prolong the sink's life, and a weak_ptr
// made from it is expired from the start.
std::shared_ptr<UiEventSink> shell_event_sink(Shell& shell) {
    // Aliasing handle without an owner: the shell keeps the sink until the process ends.
    return std::shared_ptr<UiEventSink>(std::shared_ptr<void>(), &shell.events());
}

std::shared_ptr<DesktopShell> desktop_shell(Shell& shell) { return std::make_shared<ShellDesktop>(shell); }

// The App handle must not be null: the host built from it dereferences it without a test.
std::shared_ptr<DriverCommands> program_driver_commands(Shell& shell, std::shared_ptr<App> app,
                                                        DriverRelease release) {
    return std::make_shared<ProgramDriverCommands>(shell, std::move(app), std::move(release));
}

std::shared_ptr<NetworkWatchHost> program_network_watch_host(Shell& shell, std::shared_ptr<App> app,
                                                             std::shared_ptr<RecentEvents> log) {
    return std::make_shared<AppNetworkWatchHost>(shell, std::move(app), std::move(log));
}

}  // namespace mirevo
