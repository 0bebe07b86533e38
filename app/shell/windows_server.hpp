#pragma once
// The windows' process's side of the link to the program: the WebHost that its windows are
// built with, and what carries out the program's messages on them (windows_wire.hpp).
//
// A page's call of a program command goes to the program with an id, and its reply slot
// waits here for the answer by that id; a page's first data likewise, except the first
// window's page served for the first time, whose data came with the start. Events that a page
// emits go straight to these windows, as the program's own event sink would send them. The
// windows' state goes to the program after each message carried out and before each window
// event, whenever it has changed.
//
// Threads: the event-loop thread only.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/shell/frame_link.hpp"
#include "app/shell/web_module.hpp"
#include "app/shell/windows_wire.hpp"
#include "platform/unique_fd.hpp"

namespace mirevo {

class WindowsServer final : public WebHost {
public:
    // How long a process just started waits for the program's first frame.
    static constexpr std::chrono::seconds start_timeout{20};

    // Over `link`, this process's end: waits up to `timeout` for the program's start frame
    // (the texts, the dark preference, the window about to show). `dark` is given the desktop's dark preference, from
    // the start frame (before this returns) and at each change. `ended` is told, once and from the loop, when the program says so or the
    // link ends (the program has gone): the process is to end.
    [[nodiscard]] static std::expected<std::unique_ptr<WindowsServer>, std::string> accept(
        platform::UniqueFd link, std::chrono::milliseconds timeout, std::function<void(bool dark)> dark,
        std::function<void(const std::string& why)> ended);
    WindowsServer(const WindowsServer&) = delete;
    WindowsServer& operator=(const WindowsServer&) = delete;
    ~WindowsServer() override;

    // Carries out the program's messages on `windows` (built with this host) from now on,
    // and tells the program, with `build`, that they exist.
    void serve(WebWindows& windows, std::string_view build);
    // The window the program is about to show, from the start frame: empty when it named none.
    const std::string& first_window() const noexcept { return first_window_; }
    // Writes what is queued for the program (the process is about to end).
    void flush();

    const CommandDispatch& dispatch() const noexcept override { return dispatch_; }
    UiEventSink& events() noexcept override;
    bool on_main_thread() const noexcept override { return std::this_thread::get_id() == main_thread_; }
    void post_to_main(std::function<void()> work) noexcept override;
    void report_panic(const char* thread, std::exception_ptr error) noexcept override;
    void give_back_egl() noexcept override;
    void give_back_gtk_gl() noexcept override;
    std::string text(std::string_view key) const override;
    void first_data(std::string_view page_path, std::string_view window,
                    std::function<void(std::string element)> done) override;
    std::uint32_t event_time() const noexcept override { return event_time_; }

private:
    class Events;
    WindowsServer(platform::UniqueFd link, std::function<void(const std::string&)> ended);
    void on_frame(const nlohmann::json& frame);
    void carry_out(const std::string& type, const nlohmann::json& frame);
    void on_reply(const nlohmann::json& frame);
    void on_first(const nlohmann::json& frame);
    bool call(CommandCall& call);
    void send_state();

    std::thread::id main_thread_ = std::this_thread::get_id();
    std::function<void(const std::string&)> ended_;
    std::function<void(bool)> dark_;
    std::string first_window_;
    // The first data of the first window's page, given with the start: served once.
    struct HeldFirst {
        std::string path;
        std::string element;
    };
    std::optional<HeldFirst> held_first_;
    std::unique_ptr<FrameLink> link_;
    std::unique_ptr<Events> events_;
    CommandDispatch dispatch_;
    WebWindows* windows_ = nullptr;
    std::map<std::string, std::string, std::less<>> texts_;
    std::uint64_t next_id_ = 1;
    struct Waiting {
        std::string command;
        ReplySlot reply;
    };
    std::map<std::uint64_t, Waiting> calls_;
    std::map<std::uint64_t, std::function<void(std::string)>> firsts_;
    std::optional<WindowsState> told_;  // the state the program has
    std::uint32_t event_time_ = 0;      // of the message being carried out
};

}  // namespace mirevo
