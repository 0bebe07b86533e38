/*
 * Lets windows built in the program's own process reach it through the WebHost interface. Most
 * calls forward straight to the Shell; texts, panic reports and the GL probes go to free functions
 * instead. The host only borrows the Shell, which must therefore outlive it.
 */
#include "app/shell/web_module.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "app/shell/engine_environment.hpp"
#include "app/shell/first_draw.hpp"
#include "app/state/panic_hook.hpp"
#include "app/text/language.hpp"

namespace mirevo {
namespace {

class ShellWebHost final : public WebHost {
public:
    explicit ShellWebHost(Shell& shell) : shell_(shell) {}

    const CommandDispatch& dispatch() const noexcept override { return shell_.dispatch(); }
    UiEventSink& events() noexcept override { return shell_.events(); }
    bool on_main_thread() const noexcept override { return shell_.on_main_thread(); }
    void post_to_main(std::function<void()> work) noexcept override { shell_.post_to_main_or_report(std::move(work)); }
    void report_panic(const char* thread, std::exception_ptr error) noexcept override {
        // Qualified, because the bare name would find this member and call it again without end.
        mirevo::report_panic(thread, std::move(error));
    }
    void give_back_egl() noexcept override { give_back_egl_probe(); }
    void give_back_gtk_gl() noexcept override { give_back_gtk_gl_probe(); }
    std::string text(std::string_view key) const override { return translate(key); }
    void first_data(std::string_view page_path, std::string_view window,
                    std::function<void(std::string element)> done) override {
        // `done` runs before this call returns, so the caller must be ready for its answer at
        // once.
        done(first_data_for(shell_.dispatch(), page_path, window));
    }
    // GTK knows a time only while it handles an event; otherwise this gives 0.
    std::uint32_t event_time() const noexcept override { return gtk_get_current_event_time(); }

private:
    Shell& shell_;
};

}  // namespace

std::unique_ptr<WebHost> make_web_host(Shell& shell) { return std::make_unique<ShellWebHost>(shell); }

}  // namespace mirevo
