#pragma once
// The windows as the program sees them while they run in their own process: a WebWindows
// over the FrameLink to that process (windows_wire.hpp says what goes over it).
//
// What the program asks synchronously (exists, is_visible, the monitors...) is answered from
// a mirror of the windows that their process keeps current: it sends the windows' state
// after each message it has acted on and before each window event. The program's own show
// and hide change the mirror at once, so that what it asks next reads what it did. The rest
// goes one way. A page's call of a program command runs through the program's dispatcher,
// and its answer, whenever and from whichever thread it comes, goes back by the call's id; an
// answer for a process that has ended is dropped.
//
// Threads: the event-loop thread only (the answers of calls arrive on any).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/shell/frame_link.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/web_windows.hpp"
#include "app/shell/windows_wire.hpp"
#include "platform/unique_fd.hpp"

namespace mirevo {

// What the proxy reaches of the program.
class WindowsProxyHost {
public:
    virtual ~WindowsProxyHost() = default;
    [[nodiscard]] virtual const CommandDispatch& dispatch() const noexcept = 0;
    [[nodiscard]] virtual bool on_main_thread() const noexcept = 0;
    // `work` later, on the event-loop thread; it does not throw.
    virtual void post_to_main(std::function<void()> work) noexcept = 0;
    // A panic that the windows' process caught, reported as the program's own.
    virtual void report_panic(const std::string& thread, const std::string& what) noexcept = 0;
    // The X server's time of the user action being handled (0 for none).
    [[nodiscard]] virtual std::uint32_t event_time() const noexcept = 0;
};

class WindowsProxy final : public WebWindows {
public:
    // How long the program waits for a process just started to say that its windows exist.
    static constexpr std::chrono::seconds hello_timeout{20};

    // Over `link`, the program's end of a windows' process just started: sends it `texts`
    // (key to text), `dark` (set_dark) and `first`, the window about to show (empty: none),
    // with the first data of that window's page (first_draw.hpp) so that the page is served
    // without asking back, and waits up to `timeout` for its hello, which must name `build`. `ended`
    // is told, once and from the loop, when the process's end closes the link on its own
    // (a crash, a kill): the proxy is then spent and is to be dropped.
    [[nodiscard]] static std::expected<std::unique_ptr<WindowsProxy>, std::string> connect(
        platform::UniqueFd link, std::unique_ptr<WindowsProxyHost> host, std::string_view build,
        const nlohmann::json& texts, bool dark, std::string_view first, std::chrono::milliseconds timeout,
        std::function<void(const std::string& reason)> ended);
    // Tells the process to end, and closes the link.
    ~WindowsProxy() override;

    std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload,
                                          std::optional<std::string_view> window) override;
    void set_event_handler(std::function<void(std::string_view label, WindowEvent event)> handler) override;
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

    // The desktop's dark preference, which the pages' prefers-color-scheme follows.
    void set_dark(bool dark);

    // Whether the link to the process still holds.
    [[nodiscard]] bool linked() const noexcept { return link_ && link_->open(); }

private:
    WindowsProxy(platform::UniqueFd link, std::unique_ptr<WindowsProxyHost> host,
                 std::function<void(const std::string&)> ended);
    void on_frame(const nlohmann::json& frame);
    void on_call(const nlohmann::json& frame);
    void on_first(const nlohmann::json& frame);
    void act(std::string_view what, std::string_view label);

    std::unique_ptr<WindowsProxyHost> owned_host_;
    WindowsProxyHost& host_;
    std::function<void(const std::string&)> ended_;
    std::unique_ptr<FrameLink> link_;
    std::function<void(std::string_view, WindowEvent)> handler_;
    WindowsState mirror_;
    // What the answers of calls hold of the proxy: expired once it is gone.
    std::shared_ptr<WindowsProxy*> self_;
};

}  // namespace mirevo
