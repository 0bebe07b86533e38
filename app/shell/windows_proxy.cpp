/*
 * Turns calls on the windows into frames for the process that has them, and that process's frames
 * into changes and calls here. connect comes first: it sends the start frame, waits for the hello
 * and fills mirror_ from it. After that on_frame takes each incoming frame and refreshes the
 * mirror, tells the event handler, answers a page or reports a panic. Questions about windows read
 * only the mirror and so never wait for the other process; orders are sent without waiting for a
 * result.
 */
#include "app/shell/windows_proxy.hpp"

#include <utility>

#include "app/shell/bridge.hpp"
#include "app/shell/first_draw.hpp"
#include "app/state/config.hpp"

namespace mirevo {

// host_ can bind to the object that owned_host_ has just taken over because owned_host_ is
// declared before it. The link is made in the body, once the other members exist, since its
// handlers capture this. self_ is a shared cell with the proxy's address, to which the answers of
// calls keep a weak reference.
WindowsProxy::WindowsProxy(platform::UniqueFd link, std::unique_ptr<WindowsProxyHost> host,
                           std::function<void(const std::string&)> ended)
    : owned_host_(std::move(host)), host_(*owned_host_), ended_(std::move(ended)), self_(std::make_shared<WindowsProxy*>(this)) {
    link_ = std::make_unique<FrameLink>(
        std::move(link), FrameLink::Handlers{[this](nlohmann::json frame) { on_frame(frame); },
                                             [this](const std::string& reason) {
                                                 // Spent: what was asked of it goes nowhere now.
                                                 if (ended_) ended_(reason);
                                             }});
}

// Each failure returns its reason and drops the half-made proxy, whose destructor sends "end", so
// a process that answers late or wrongly is still told to stop.
std::expected<std::unique_ptr<WindowsProxy>, std::string> WindowsProxy::connect(
    platform::UniqueFd link, std::unique_ptr<WindowsProxyHost> host, std::string_view build,
    const nlohmann::json& texts, bool dark, std::string_view first, std::chrono::milliseconds timeout,
    std::function<void(const std::string&)> ended) {
    std::unique_ptr<WindowsProxy> proxy(new WindowsProxy(std::move(link), std::move(host), std::move(ended)));
    nlohmann::json start{{"t", "start"}, {"texts", texts}, {"dark", dark}, {"first", first}};
    // Made while the process starts; a change after it reaches the page as "changed".
    for (const config::WindowSettings& window : config::windows) {
        if (window.label != first) continue;
        // The server compares this path as a whole with the one its page asks for, so the leading
        // slash matters: a page "panel.html" is sent as "/panel.html".
        const std::string path = "/" + std::string(window.page);
        // With no commands to run for the page, "first_data" is left out, and the server asks with
        // a "first" frame if the page wants its data.
        if (first_commands(path).empty()) break;
        start["first_data"] = {{"path", path}, {"element", first_data_for(proxy->host_.dispatch(), path, first)}};
    }
    if (!proxy->link_->send(start)) {
        return std::unexpected(std::string("it cannot be reached"));
    }
    // The server says hello from serve, which needs the windows already built, so the timeout has
    // to cover the building of them too.
    auto hello = proxy->link_->wait_frame(timeout);
    if (!hello) return std::unexpected(hello.error());
    if (wire_text(*hello, "t") != "hello") return std::unexpected(std::string("it said something else first"));
    // Compared before the state is read, so that nothing from a process of another build reaches
    // the mirror.
    if (const std::string its = wire_text(*hello, "build"); its != build) {
        return std::unexpected("it is of another build (" + its + ", not " + std::string(build) + ")");
    }
    // Filled before the caller gets the proxy, so that exists and is_visible can answer from the
    // first call.
    proxy->mirror_ = state_from_json(hello->value("state", nlohmann::json::object()));
    return proxy;
}

// The cell is cleared first, so that an answer finding it from here on sees no proxy. The flush
// gives the queued word 200 ms to be written, time that the event loop spends here.
WindowsProxy::~WindowsProxy() {
    *self_ = nullptr;
    // The process ends at this word, or at the link's close if the word cannot be written.
    if (link_ && link_->send({{"t", "end"}})) link_->flush(std::chrono::milliseconds(200));
}

void WindowsProxy::on_frame(const nlohmann::json& frame) {
    const std::string type = wire_text(frame, "t");
    if (type == "state") {
        // The state replaces the whole mirror, so a window that the new state does not name no
        // longer exists for the program.
        mirror_ = state_from_json(frame.value("state", nlohmann::json::object()));
    } else if (type == "event") {
        const auto event = window_event_named(wire_text(frame, "event"));
        const std::string label = wire_text(frame, "w");
        // An event is dropped when its name is unknown, no handler is set or the mirror has no
        // such window. The server sends a changed state ahead of the event, so the handler reads a
        // mirror that already includes the change.
        if (event && handler_ && mirror_.windows.contains(label)) handler_(label, *event);
    } else if (type == "call") {
        on_call(frame);
    } else if (type == "first") {
        on_first(frame);
    } else if (type == "panic") {
        host_.report_panic(wire_text(frame, "thread"), wire_text(frame, "what"));
    }
    // Anything else is of no use to this program; it is left.
}

void WindowsProxy::on_call(const nlohmann::json& frame) {
    const auto id = frame.find("id");
    // Without an unsigned id the answer could not be matched to a waiting call, so the command is
    // not run at all.
    if (id == frame.end() || !id->is_number_unsigned()) return;
    const std::uint64_t call_id = id->get<std::uint64_t>();
    nlohmann::json args = frame.value("args", nlohmann::json::object());
    // Arguments of another type, such as a list or null, become an empty object, so that commands
    // are given an object in each case.
    if (!args.is_object()) args = nlohmann::json::object();
    std::weak_ptr<WindowsProxy*> proxy = self_;
    WindowsProxyHost& host = host_;
    // Runs on the loop thread, where it looks at the proxy and its link just before it sends, not
    // when the command began.
    auto send_answer = [proxy, call_id](const CommandReply& answer) {
        const auto held = proxy.lock();
        if (!held || *held == nullptr || !(*held)->linked()) return;  // the process has ended
        nlohmann::json reply{{"t", "reply"}, {"id", call_id}};
        if (answer) {
            // The value travels as JSON text inside a string. As a nested value it would pass
            // through nlohmann::json, which sorts the keys of objects, and lose the order it was
            // written in.
            reply["text"] = reply_json_text(answer);
        } else {
            reply["error"] = answer.error();
        }
        (void)(*held)->link_->send(reply);
    };
    ReplySlot slot([&host, send_answer](CommandReply answer) {
        if (host.on_main_thread()) {
            send_answer(answer);
            return;
        }
        // Work on another thread must not touch the link, so the answer moves into the posted work
        // and is sent from the loop.
        host.post_to_main([send_answer, answer = std::move(answer)] { send_answer(answer); });
    });
    CommandCall call{wire_text(frame, "command"), std::move(args), wire_text(frame, "w"), std::move(slot)};
    // When no command takes the call, it is answered here with an error made from the command's
    // name; otherwise its entry would stay waiting in the server.
    if (!dispatch_call(host_.dispatch(), call)) call.reply.answer(std::unexpected(unknown_command(call.command)));
}

// The data are gathered within this call and go back with the id unchanged, by which the server
// finds the page that waits.
void WindowsProxy::on_first(const nlohmann::json& frame) {
    const auto id = frame.find("id");
    if (id == frame.end() || !id->is_number_unsigned()) return;
    const std::string element = first_data_for(host_.dispatch(), wire_text(frame, "path"), wire_text(frame, "w"));
    (void)link_->send({{"t", "first"}, {"id", *id}, {"element", element}});
}

// A window missing from the mirror is an error and nothing is sent. Success means that the event
// was handed to the link, not that a page received it. Without a window the "w" key is left out,
// which the server reads as all windows.
std::expected<void, std::string> WindowsProxy::emit(std::string_view event, const nlohmann::json& payload,
                                                    std::optional<std::string_view> window) {
    if (window && !mirror_.windows.contains(*window)) return std::unexpected("no window " + std::string(*window));
    nlohmann::json message{{"t", "emit"}, {"event", event}, {"payload", payload}};
    if (window) message["w"] = *window;
    (void)link_->send(message);
    return {};
}

void WindowsProxy::set_event_handler(std::function<void(std::string_view, WindowEvent)> handler) {
    handler_ = std::move(handler);
}

bool WindowsProxy::exists(std::string_view label) const { return mirror_.windows.contains(label); }

// The time of the user action goes along, so that the server's event_time() gives the same value
// while it carries the order out.
void WindowsProxy::act(std::string_view what, std::string_view label) {
    (void)link_->send({{"t", what}, {"w", label}, {"time", host_.event_time()}});
}

void WindowsProxy::show(std::string_view label) {
    // For an unknown label the mirror stays as it is, but the order is still sent; the windows'
    // process decides what it means.
    if (const auto it = mirror_.windows.find(label); it != mirror_.windows.end()) it->second.visible = true;
    act("show", label);
}

void WindowsProxy::hide(std::string_view label) {
    if (const auto it = mirror_.windows.find(label); it != mirror_.windows.end()) it->second.visible = false;
    act("hide", label);
}

void WindowsProxy::unminimise(std::string_view label) {
    // As the windows themselves count it: restored until the window manager says otherwise.
    if (const auto it = mirror_.windows.find(label); it != mirror_.windows.end()) it->second.minimised = false;
    act("unminimise", label);
}

void WindowsProxy::focus(std::string_view label) {
    // Presenting a window shows it.
    if (const auto it = mirror_.windows.find(label); it != mirror_.windows.end()) it->second.visible = true;
    act("focus", label);
}

// An unknown window gives no value, which callers must tell apart from false, a window that exists
// but is hidden.
std::optional<bool> WindowsProxy::is_visible(std::string_view label) const {
    const auto it = mirror_.windows.find(label);
    if (it == mirror_.windows.end()) return std::nullopt;
    return it->second.visible;
}

std::optional<bool> WindowsProxy::is_minimised(std::string_view label) const {
    const auto it = mirror_.windows.find(label);
    if (it == mirror_.windows.end()) return std::nullopt;
    return it->second.minimised;
}

std::optional<double> WindowsProxy::scale_factor(std::string_view label) const {
    const auto it = mirror_.windows.find(label);
    if (it == mirror_.windows.end()) return std::nullopt;
    return it->second.scale;
}

void WindowsProxy::set_size(std::string_view label, double width, double height) {
    (void)link_->send({{"t", "size"}, {"w", label}, {"width", width}, {"height", height}});
}

// The mirror is not changed here: if the move alters the window's scale or monitor, the new values
// come with the state sent after the move.
void WindowsProxy::set_position(std::string_view label, std::int32_t x, std::int32_t y) {
    (void)link_->send({{"t", "position"}, {"w", label}, {"x", x}, {"y", y}});
}

std::optional<WorkArea> WindowsProxy::current_monitor(std::string_view label) const {
    const auto it = mirror_.windows.find(label);
    if (it == mirror_.windows.end()) return std::nullopt;
    return it->second.monitor;
}

std::optional<WorkArea> WindowsProxy::primary_monitor() const { return mirror_.primary; }

// Carries no label, since the preference is for the whole process, and the server accepts it even
// before it has windows.
void WindowsProxy::set_dark(bool dark) { (void)link_->send({{"t", "dark"}, {"value", dark}}); }

void WindowsProxy::start_dragging(std::string_view label) { act("drag", label); }

// Sent as a whole number of nanoseconds since the clock's epoch, from which the server rebuilds
// the time point: 5.25 s becomes 5250000000.
void WindowsProxy::time_first_draw(std::string_view label, std::chrono::steady_clock::time_point since) {
    // The steady clock is the system's monotonic clock, the same in both processes.
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
    (void)link_->send({{"t", "draw"}, {"w", label}, {"since", nanoseconds}});
}

}  // namespace mirevo
