/*
 * Receives the program's orders and carries them out on the windows of this process, and passes
 * the pages' commands and data requests to the program. accept comes first and reads the start
 * frame; the windows are then built with this object as their host, and serve connects them and
 * says hello. Requests wait in calls_ and firsts_ under an id until on_frame brings the answer
 * with the same id. told_ remembers the state last sent, so that send_state writes only when
 * something has changed.
 */
#include "app/shell/windows_server.hpp"

#include <glib.h>

#include <iostream>
#include <utility>

#include "app/commands/ui_events.hpp"
#include "app/shell/engine_environment.hpp"
#include "app/shell/loop_post.hpp"
#include "app/shell/web_windows.hpp"

namespace mirevo {

// A page's events go to the windows of this process, as the program's sink would send them.
class WindowsServer::Events final : public UiEventSink {
public:
    // Keeps only a reference, so it can be made while the server is still under construction;
    // windows_ is looked up at each emit because the windows come later.
    explicit Events(WindowsServer& server) : server_(server) {}
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload,
                                          std::optional<std::string_view> window) override {
        // Before serve there is no window to receive the event, so it is dropped and counts as
        // sent.
        if (server_.windows_ == nullptr) return {};
        return server_.windows_->emit(event, payload, window);
    }

private:
    WindowsServer& server_;
};

// The thread that constructs the server becomes its main thread, as main_thread_ is initialised
// here. dispatch_ forwards each command to call, so no command runs in this process.
WindowsServer::WindowsServer(platform::UniqueFd link, std::function<void(const std::string&)> ended)
    : ended_(std::move(ended)), events_(std::make_unique<Events>(*this)) {
    dispatch_ = [this](CommandCall& command) { return call(command); };
    link_ = std::make_unique<FrameLink>(std::move(link),
                                        FrameLink::Handlers{[this](nlohmann::json frame) { on_frame(frame); },
                                                            [this](const std::string& why) {
                                                                if (ended_) ended_(why);
                                                            }});
}

// Defined here and not in the header, because destroying events_ needs the complete Events class.
WindowsServer::~WindowsServer() = default;

std::expected<std::unique_ptr<WindowsServer>, std::string> WindowsServer::accept(
    platform::UniqueFd link, std::chrono::milliseconds timeout, std::function<void(bool)> dark,
    std::function<void(const std::string&)> ended) {
    std::unique_ptr<WindowsServer> server(new WindowsServer(std::move(link), std::move(ended)));
    // Set before the wait, so that the preference in the start frame can be passed on below.
    server->dark_ = std::move(dark);
    auto start = server->link_->wait_frame(timeout);
    if (!start) return std::unexpected("the program did not say how to start: " + start.error());
    if (wire_text(*start, "t") != "start") {
        return std::unexpected(std::string("the program did not say how to start: it said something else first"));
    }
    if (const auto texts = start->find("texts"); texts != start->end() && texts->is_object()) {
        for (const auto& [key, value] : texts->items()) {
            // Entries that are not strings are skipped; text() then gives the key itself for them.
            if (value.is_string()) server->texts_.emplace(key, value.get<std::string>());
        }
    }
    server->first_window_ = wire_text(*start, "first");
    // Without this part held_first_ stays empty and the first page's data are asked for like those
    // of later loads.
    if (const auto first = start->find("first_data"); first != start->end() && first->is_object()) {
        server->held_first_ = HeldFirst{wire_text(*first, "path"), wire_text(*first, "element")};
    }
    if (server->dark_) server->dark_(start->value("dark", false));
    return server;
}

// Keeps a plain pointer, so the windows must live as long as frames or events can arrive. windows_
// is set first because send_state does nothing without it.
void WindowsServer::serve(WebWindows& windows, std::string_view build) {
    windows_ = &windows;
    windows.set_event_handler([this](std::string_view label, WindowEvent event) {
        // The state goes ahead of the event, because the program drops an event for a window that
        // its mirror does not have and its handler reads that mirror.
        send_state();
        (void)link_->send({{"t", "event"}, {"w", label}, {"event", window_event_name(event)}});
    });
    const WindowsState state = state_of(windows);
    // The hello carries this same state, so it counts as told and the next send_state does not
    // repeat it.
    told_ = state;
    (void)link_->send({{"t", "hello"}, {"build", build}, {"state", state_json(state)}});
}

void WindowsServer::flush() { link_->flush(std::chrono::milliseconds(200)); }

UiEventSink& WindowsServer::events() noexcept { return *events_; }

void WindowsServer::post_to_main(std::function<void()> work) noexcept {
    post_to_default_loop(std::move(work));
}

// Rethrowing is the way to read the message out of an exception_ptr. A null pointer, or something
// thrown that is not a std::exception, leaves "unknown panic".
void WindowsServer::report_panic(const char* thread, std::exception_ptr error) noexcept {
    std::string what = "unknown panic";
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        what = caught.what();
    } catch (...) {
    }
    // The program reports it with its own; said here as well, should the link be gone.
    std::cerr << "mirevo-windows: panic on " << thread << ": " << what << std::endl;
    // Building the frame can itself throw, and an exception that left this noexcept function would
    // end the process, so it is swallowed.
    try {
        (void)link_->send({{"t", "panic"}, {"thread", thread}, {"what", what}});
    } catch (...) {
    }
}

void WindowsServer::give_back_egl() noexcept { give_back_egl_probe(); }
void WindowsServer::give_back_gtk_gl() noexcept { give_back_gtk_gl_probe(); }

// A missing text shows as its key. The map's std::less<> lets the string_view be looked up without
// making a std::string first.
std::string WindowsServer::text(std::string_view key) const {
    const auto it = texts_.find(key);
    return it != texts_.end() ? it->second : std::string(key);
}

// `done` runs before this returns when the data are held or the program cannot be reached, and
// later, from on_first, otherwise; callers must allow for both.
void WindowsServer::first_data(std::string_view page_path, std::string_view window,
                               std::function<void(std::string element)> done) {
    // The first window's page, served for the first time: its data came with the start. A
    // later load of it (a reload, another show) asks for data as they are then.
    if (held_first_ && window == first_window_ && page_path == held_first_->path) {
        std::string element = std::move(held_first_->element);
        // Cleared before `done` runs, so that a request made from inside it goes to the program
        // and does not find an element already moved away.
        held_first_.reset();
        done(std::move(element));
        return;
    }
    // Calls and first-data requests draw on one counter, so an id is in use for one of them only:
    // a page's data may take 1 and its next command 2, and the answers may come in either order.
    const std::uint64_t id = next_id_++;
    if (!link_->send({{"t", "first"}, {"id", id}, {"path", page_path}, {"w", window}})) {
        done(std::string());  // no program to ask: the page asks for itself
        return;
    }
    firsts_.emplace(id, std::move(done));
}

// Returns true in each case, as only the program knows which commands exist; an unknown one comes
// back later as an error reply.
bool WindowsServer::call(CommandCall& command) {
    const std::uint64_t id = next_id_++;
    if (!link_->send({{"t", "call"},
                      {"id", id},
                      {"w", command.window},
                      {"command", command.command},
                      {"args", command.arguments}})) {
        return true;  // the slot, dropped here, rejects the call: the program has gone
    }
    // The slot moves out of the command only after a successful send, and from then on the call is
    // open until its reply arrives.
    calls_.emplace(id, Waiting{command.command, std::move(command.reply)});
    return true;
}

// Replies, the dark preference and the end are handled with or without windows. The remaining
// types act on windows and are dropped until serve has been called.
void WindowsServer::on_frame(const nlohmann::json& frame) {
    const std::string type = wire_text(frame, "t");
    if (type == "reply") {
        on_reply(frame);
        return;
    }
    if (type == "first") {
        on_first(frame);
        return;
    }
    if (type == "start") return;  // said once, at the start
    if (type == "dark") {
        if (dark_) dark_(frame.value("value", false));
        return;
    }
    if (type == "end") {
        link_->flush(std::chrono::milliseconds(200));
        if (ended_) ended_("the program released the windows");
        return;
    }
    if (windows_ == nullptr) return;
    const auto time = frame.find("time");
    // The time holds only while this message is carried out: a "show" with time 48213 makes
    // event_time() return 48213 during show and 0 afterwards. A missing or unsuitable time counts
    // as 0.
    event_time_ = time != frame.end() && time->is_number_unsigned() ? time->get<std::uint32_t>() : 0;
    carry_out(type, frame);
    event_time_ = 0;
    // Sent after the order has taken effect, so that the program's mirror follows what the windows
    // really did.
    send_state();
}

void WindowsServer::carry_out(const std::string& type, const nlohmann::json& frame) {
    WebWindows& windows = *windows_;
    const std::string label = wire_text(frame, "w");
    if (type == "show") {
        windows.show(label);
    } else if (type == "hide") {
        windows.hide(label);
    } else if (type == "unminimise") {
        windows.unminimise(label);
    } else if (type == "focus") {
        windows.focus(label);
    } else if (type == "drag") {
        windows.start_dragging(label);
    } else if (type == "size") {
        windows.set_size(label, frame.value("width", 0.0), frame.value("height", 0.0));
    } else if (type == "position") {
        windows.set_position(label, frame.value("x", std::int32_t{0}), frame.value("y", std::int32_t{0}));
    } else if (type == "draw") {
        // The count is in nanoseconds, whatever unit this library's steady clock uses, so it is
        // converted to that clock's own duration before it becomes a time point.
        const auto since = std::chrono::nanoseconds(frame.value("since", std::int64_t{0}));
        windows.time_first_draw(label, std::chrono::steady_clock::time_point(
                                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(since)));
    } else if (type == "emit") {
        // The presence of the key decides, not an empty label: without "w" the event goes to all
        // windows. The view points into `label`, which lives until the end of this function.
        const std::optional<std::string_view> target =
            frame.contains("w") ? std::optional<std::string_view>(label) : std::nullopt;
        (void)windows.emit(wire_text(frame, "event"), frame.value("payload", nlohmann::json(nullptr)), target);
    }
}

void WindowsServer::on_reply(const nlohmann::json& frame) {
    const auto id = frame.find("id");
    if (id == frame.end() || !id->is_number_unsigned()) return;
    const auto waiting = calls_.find(id->get<std::uint64_t>());
    // An id that is not waiting is ignored, which includes a second reply to the same call, since
    // the first one removed the entry.
    if (waiting == calls_.end()) return;
    ReplySlot reply = std::move(waiting->second.reply);
    // Taken out of the map before the answer is given, so that whatever the answer sets off can
    // add new calls while no half-used entry remains.
    calls_.erase(waiting);
    if (const auto text = frame.find("text"); text != frame.end() && text->is_string()) {
        // The value as the program wrote it, in its key order (one valid value, checked).
        const nlohmann::json parsed = nlohmann::json::parse(text->get<std::string>(), nullptr, false);
        // Parsing is only a check and does not throw; text that is not valid JSON falls through to
        // the error below.
        if (!parsed.is_discarded()) {
            reply.answer(written_json(text->get<std::string>()));
            return;
        }
    }
    reply.answer(std::unexpected(frame.contains("error") ? wire_text(frame, "error") : std::string(unanswered_call)));
}

void WindowsServer::on_first(const nlohmann::json& frame) {
    const auto id = frame.find("id");
    if (id == frame.end() || !id->is_number_unsigned()) return;
    const auto waiting = firsts_.find(id->get<std::uint64_t>());
    if (waiting == firsts_.end()) return;
    // As with replies, the entry is gone before the callback runs, so the callback is free to ask
    // for data again.
    std::function<void(std::string)> done = std::move(waiting->second);
    firsts_.erase(waiting);
    done(wire_text(frame, "element"));
}

void WindowsServer::send_state() {
    if (windows_ == nullptr) return;
    WindowsState state = state_of(*windows_);
    // An order that changes nothing, such as hiding a window already hidden, sends no frame.
    if (told_ && *told_ == state) return;
    (void)link_->send({{"t", "state"}, {"state", state_json(state)}});
    // Moved only after the frame was built from it; this becomes the state that the next one is
    // compared with.
    told_ = std::move(state);
}

}  // namespace mirevo
