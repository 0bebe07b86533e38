#pragma once
// What the program and its windows' process say to each other over their FrameLink: JSON
// objects whose "t" names the message.
//
// Program to windows:
//   start   {texts, dark, first, first_data?}  the first frame: the native texts, in the user's
//                                         language, whether the desktop prefers dark, the window
//                                         about to show, and its page's first data
//                                         {path, element} (first_draw.hpp)
//   dark    {value}                       the desktop's preference changed
//   show, hide, unminimise, focus, drag   {w, time}   time: the X server's time of the user's
//                                                      action (0 for none), for the focus rules
//   size    {w, width, height}            logical pixels
//   position{w, x, y}                     physical pixels
//   draw    {w, since}                    time_first_draw; since: steady_clock nanoseconds
//   emit    {event, payload, w?}
//   reply   {id, text} | {id, error}      a call's answer; text: its JSON text
//   first   {id, element}                 a page's first data (first_draw.hpp)
//   end     {}                            the windows are released: the process ends
// Windows to program:
//   hello   {build, state}                the first frame, once the windows exist
//   state   {state}                       the windows as they now are (WindowsState)
//   event   {w, event}                    a window event, after the state it left
//   call    {id, w, command, args}        a page's call of a program command
//   first   {id, path, w}                 the first data that a page being served needs
//   panic   {thread, what}                a panic caught in the windows' process
//
// Threads: any (pure functions).
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/shell/flyout_placement.hpp"
#include "app/shell/window_events.hpp"

namespace mirevo {

class WebWindows;

// The windows as their process last told them, for the program's synchronous questions.
struct WindowsState {
    struct Window {
        bool visible = false;
        bool minimised = false;
        std::optional<double> scale;
        std::optional<WorkArea> monitor;
        bool operator==(const Window&) const = default;
    };
    std::map<std::string, Window, std::less<>> windows;  // by label; only those that exist
    std::optional<WorkArea> primary;
    bool operator==(const WindowsState&) const = default;
};

[[nodiscard]] nlohmann::json state_json(const WindowsState& state);
// What of `value` reads as a state; whatever is missing or mistyped is left out.
[[nodiscard]] WindowsState state_from_json(const nlohmann::json& value);
// The state of both windows as `windows` answers for them.
[[nodiscard]] WindowsState state_of(const WebWindows& windows);

[[nodiscard]] std::string_view window_event_name(WindowEvent event) noexcept;
[[nodiscard]] std::optional<WindowEvent> window_event_named(std::string_view name) noexcept;

// The string member `key` of `message`; empty when it has none.
[[nodiscard]] std::string wire_text(const nlohmann::json& message, std::string_view key);

}  // namespace mirevo
