#pragma once
// The bridge between the pages and the native side, apart from the web view: what a page's
// call means, which calls are allowed, who listens to which event, and the scripts that
// carry replies and events into a page.
//
// A page calls `MVShell.invoke(command, args)`; the call arrives as {"cmd", "args"} through
// the script message handler and gets its own promise. Two kinds of command exist: the
// program's own (handed to the command dispatcher) and the shell's, whose names begin with
// "shell:" or "plugin:". Of the shell's, only the six operations below are granted, to both
// windows; every other one is refused.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/commands/command_call.hpp"

namespace mirevo {

// The script message handler's name (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view bridge_handler_name = "mvInvoke";

enum class ShellOperation {
    EventEmit,           // "shell:event.emit" {event, payload}: to every window
    EventEmitTo,         // "shell:event.emit_to" {target, event, payload}: to one window
    EventListen,         // "shell:event.listen" {event}: answers the listener's id
    EventUnlisten,       // "shell:event.unlisten" {event, id}
    WindowHide,          // "shell:window.hide": hides the calling window
    WindowStartDragging  // "shell:window.start_dragging": moves the calling window with the pointer
};

struct BridgeCall {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
};

// {"cmd": string, "args": object or null or absent}; anything else is refused with a text.
[[nodiscard]] std::expected<BridgeCall, std::string> parse_bridge_message(const nlohmann::json& message);

// Whether the name belongs to the shell's (or a plug-in's) command set.
[[nodiscard]] bool is_shell_command(std::string_view command) noexcept;

// The operation of that name when the configuration grants it to the calling window
// ("main" or "flyout"); none when refused, or not a shell command.
[[nodiscard]] std::optional<ShellOperation> granted_shell_operation(std::string_view window_label,
                                                                    std::string_view command) noexcept;

// The refusal texts that a page's promise is rejected with.
[[nodiscard]] std::string refused_shell_command(std::string_view command);
[[nodiscard]] std::string unknown_command(std::string_view command);

// Only the program's own pages may call: their URI is on the shell's scheme.
inline constexpr std::string_view asset_scheme = "mirevo";
inline constexpr std::string_view asset_origin = "mirevo://localhost";
[[nodiscard]] bool is_own_page(std::string_view uri) noexcept;
// The page URI of a window: "mirevo://localhost/index.html" for "main".
[[nodiscard]] std::string page_uri(std::string_view page);

// One web view's subscriptions: event name -> listener ids. Event names are what the pages
// subscribe to, lower-case words with hyphens, at most 64 bytes; at most 256 listeners per
// view, so a page cannot make the native side hold much.
class EventListeners {
public:
    static constexpr std::size_t max_listeners = 256;
    static constexpr std::size_t max_event_name = 64;

    // The new listener's id, or none for a bad name or when the view has too many.
    [[nodiscard]] std::optional<std::uint64_t> add(std::string_view event);
    // True when that listener existed.
    bool remove(std::string_view event, std::uint64_t id);
    [[nodiscard]] bool listens(std::string_view event) const;
    // Every subscription gone (the page navigated away or reloaded).
    void clear();

private:
    std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
    std::size_t count_ = 0;
    std::uint64_t next_id_ = 1;
};

[[nodiscard]] bool is_valid_event_name(std::string_view event) noexcept;

// The value that settles a call's promise: {"ok": value} fulfils it with the value,
// {"err": text} rejects it with the text. It goes to the page as this JSON text, which the
// bridge script parses, so that the page sees the members in the order written here (a value
// handed over as a JavaScript object would have its members reordered on the way).
[[nodiscard]] std::string reply_envelope(const std::expected<nlohmann::ordered_json, std::string>& reply);

// Hands the call to the dispatcher. An exception thrown on the way never leaves: it is
// written to standard error and the call is answered with an error (a reply slot already
// moved on rejects by itself when dropped). Whether the command was known; true after an
// exception.
[[nodiscard]] bool dispatch_call(const std::function<bool(CommandCall&)>& dispatch, CommandCall& call) noexcept;

// The script that hands an event to a page's listeners.
[[nodiscard]] std::string event_delivery_script(std::string_view event, const nlohmann::json& payload);

// The user script injected at document start into both pages: publishes `MVShell` with
// invoke, listen, emit, emitTo and window.hide / window.startDragging, and starts a window
// drag on a primary-button press inside an element marked data-mv-drag-region.
[[nodiscard]] std::string_view bridge_user_script() noexcept;

}  // namespace mirevo
