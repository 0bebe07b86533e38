/*
 * Carries calls from a page to native code and answers and events back. The injected script posts
 * a command with its arguments, parse_bridge_message checks their shape, and the command is either
 * matched to a granted shell operation or run through dispatch_call; reply_envelope writes the
 * text that the script unpacks. Events go the other way: EventListeners records what a page
 * listens to, and event_delivery_script builds the call into the page. Command names, the "ok" and
 * "err" keys and __mvShellDeliver appear in both the C++ and the script, so they must change
 * together.
 */
#include "app/shell/bridge.hpp"

#include <iostream>

#include "app/state/config.hpp"

namespace mirevo {
namespace {

struct Operation {
    std::string_view module;
    std::string_view command;
    ShellOperation operation;
};
// Maps names to operations but grants nothing: the configuration must also allow the pair for the
// window. An operation that is granted there but has no row here is still refused.
constexpr Operation operations[] = {
    {"event", "emit", ShellOperation::EventEmit},
    {"event", "emit_to", ShellOperation::EventEmitTo},
    {"event", "listen", ShellOperation::EventListen},
    {"event", "unlisten", ShellOperation::EventUnlisten},
    {"window", "hide", ShellOperation::WindowHide},
    {"window", "start_dragging", ShellOperation::WindowStartDragging},
};

}  // namespace

std::expected<BridgeCall, std::string> parse_bridge_message(const nlohmann::json& message) {
    if (!message.is_object()) return std::unexpected("invalid call: not an object");
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return std::unexpected("invalid call: no command name");
    // Missing or null arguments leave this empty object in place, so call.args is an object in
    // every call returned; an array, string or number is refused.
    BridgeCall call{cmd->get<std::string>(), nlohmann::json::object()};
    if (call.command.empty()) return std::unexpected("invalid call: no command name");
    const auto args = message.find("args");
    if (args != message.end() && !args->is_null()) {
        if (!args->is_object()) return std::unexpected("invalid args for command " + call.command + ": not an object");
        call.args = *args;
    }
    return call;
}

// Covers more than can be granted: "plugin:" names count as shell commands too, but
// granted_shell_operation accepts only "shell:", so they never reach an operation.
bool is_shell_command(std::string_view command) noexcept {
    return command.starts_with("shell:") || command.starts_with("plugin:");
}

std::optional<ShellOperation> granted_shell_operation(std::string_view window_label,
                                                      std::string_view command) noexcept {
    constexpr std::string_view prefix = "shell:";
    if (!command.starts_with(prefix)) return std::nullopt;
    command.remove_prefix(prefix.size());
    // "shell:window.start_dragging" splits into "window" and "start_dragging". The first dot
    // decides, so a further dot stays in the name and then matches no row.
    const std::size_t dot = command.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view module = command.substr(0, dot);
    const std::string_view name = command.substr(dot + 1);
    if (!config::shell_operation_granted(window_label, module, name)) return std::nullopt;
    for (const Operation& entry : operations) {
        if (entry.module == module && entry.command == name) return entry.operation;
    }
    return std::nullopt;
}

std::string refused_shell_command(std::string_view command) {
    return std::string(command) + " not allowed";
}

std::string unknown_command(std::string_view command) { return "command " + std::string(command) + " not found"; }

// The prefix alone is not enough: the origin followed by ".other" would name a different host. The
// next character must be a slash, or the URI must end there.
bool is_own_page(std::string_view uri) noexcept {
    return uri.starts_with(asset_origin) && (uri.size() == asset_origin.size() || uri[asset_origin.size()] == '/');
}

std::string page_uri(std::string_view page) { return std::string(asset_origin) + "/" + std::string(page); }

bool is_valid_event_name(std::string_view event) noexcept {
    if (event.empty() || event.size() > EventListeners::max_event_name) return false;
    for (char c : event) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == ':' || c == '/';
        if (!ok) return false;
    }
    return true;
}

// The limit counts listeners over all events together, not per event. Nothing is returned, and no
// entry is made, for a bad name or when the limit is reached.
std::optional<std::uint64_t> EventListeners::add(std::string_view event) {
    if (!is_valid_event_name(event) || count_ >= max_listeners) return std::nullopt;
    auto it = listeners_.find(event);
    if (it == listeners_.end()) it = listeners_.emplace(std::string(event), std::set<std::uint64_t>{}).first;
    // Ids rise across all events and are not handed out again, even after clear(), so a late
    // unlisten from before a clear cannot remove a newer listener.
    const std::uint64_t id = next_id_++;
    it->second.insert(id);
    ++count_;
    return id;
}

// The id must belong to this very event; a wrong pair changes nothing and returns false, which
// keeps count_ equal to the number of ids held.
bool EventListeners::remove(std::string_view event, std::uint64_t id) {
    const auto it = listeners_.find(event);
    if (it == listeners_.end() || it->second.erase(id) == 0) return false;
    --count_;
    // listens() tests only whether the event has an entry, so an empty set left behind would still
    // count as listening.
    if (it->second.empty()) listeners_.erase(it);
    return true;
}

bool EventListeners::listens(std::string_view event) const { return listeners_.find(event) != listeners_.end(); }

void EventListeners::clear() {
    listeners_.clear();
    count_ = 0;
}

std::string reply_envelope(const std::expected<nlohmann::ordered_json, std::string>& reply) {
    // Written around the value's own text, so that the value is never copied into an
    // envelope object, and a value written beforehand goes as it is.
    const std::string_view open = reply ? R"({"ok":)" : R"({"err":)";
    const std::optional<std::string_view> written = reply ? written_json_text(*reply) : std::nullopt;
    // Owns the text when none was written beforehand. It must outlive `text`, which only views
    // either this string or the reply's own storage.
    const std::string other = written ? std::string() : reply_json_text(reply);
    const std::string_view text = written ? *written : std::string_view(other);
    std::string envelope;
    // One allocation for the whole envelope; the extra byte is the closing brace. A reply of true
    // becomes {"ok":true}.
    envelope.reserve(open.size() + text.size() + 1);
    envelope += open;
    envelope += text;
    envelope += '}';
    return envelope;
}

// False means that there is no dispatcher or that it did not take the command. A handler that
// throws still counts as having taken it, so the result is true and the page gets a failure, not
// an unknown command. Since the function is noexcept, an exception that escaped would end the
// program, hence the catch-all blocks.
bool dispatch_call(const std::function<bool(CommandCall&)>& dispatch, CommandCall& call) noexcept {
    try {
        return dispatch && dispatch(call);
    } catch (const std::exception& error) {
        std::cerr << "mirevo: command '" << call.command << "' failed: " << error.what() << std::endl;
    } catch (...) {
        std::cerr << "mirevo: command '" << call.command << "' failed" << std::endl;
    }
    try {
        // The handler may have answered before it threw; only a reply that is still open gets the
        // failure. The page sees a general text, while the exception's details go to the error
        // stream.
        if (call.reply.open()) call.reply.answer(std::unexpected("command " + call.command + " failed"));
    } catch (...) {
        // Nothing more can be done for this call; its slot rejects when dropped.
    }
    return true;
}

std::string event_delivery_script(std::string_view event, const nlohmann::json& payload) {
    // JSON is valid JavaScript for these literals; dump() escapes quotes and control
    // characters, and the replacement handler keeps invalid UTF-8 from throwing.
    const nlohmann::json name = std::string(event);
    return "window.__mvShellDeliver(" + name.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "," +
           payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");";
}

// The view refers to static storage and stays valid for the whole run.
std::string_view bridge_user_script() noexcept {
    // Running the script twice in one document is harmless, as it stops when MVShell exists.
    // listen() registers natively first and stores the function under the returned id; a held
    // payload goes straight to that new function. Unlistening drops the function before the native
    // call, so delivery stops at once. An exception in one listener is logged and does not keep
    // the others from running. Dragging starts only with the primary button, and not from controls
    // inside the drag region.
    static constexpr std::string_view script = R"JS((function () {
  'use strict';
  if (window.MVShell) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mvInvoke;
  var handlers = {};
  function call(cmd, args) {
    if (!handler) return Promise.reject('bridge unavailable');
    // The native side answers the JSON text {"ok": value} or {"err": text}; parsed here, the
    // value keeps the member order it was written in. A refusal rejects with the text.
    return handler.postMessage({ cmd: String(cmd), args: args === undefined ? null : args }).then(function (text) {
      var r = typeof text === 'string' ? JSON.parse(text) : text;
      if (r && Object.prototype.hasOwnProperty.call(r, 'err')) throw r.err;
      return r ? r.ok : null;
    });
  }
  function deliver(event, payload) {
    var list = handlers[event];
    if (!list) return;
    Object.keys(list).forEach(function (id) {
      try { list[id]({ event: event, id: Number(id), payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__mvShellDeliver', { value: deliver, writable: false, configurable: false });
  var shell = {
    invoke: function (cmd, args) { return call(cmd, args || {}); },
    listen: function (event, fn) {
      return call('shell:event.listen', { event: event }).then(function (r) {
        // The id; or {id, held} when the event came before the page listened to it.
        var id = r !== null && typeof r === 'object' ? r.id : r;
        (handlers[event] = handlers[event] || {})[id] = fn;
        if (r !== null && typeof r === 'object') {
          try { fn({ event: event, id: Number(id), payload: r.held }); } catch (e) { console.error(e); }
        }
        return function () {
          if (handlers[event]) delete handlers[event][id];
          return call('shell:event.unlisten', { event: event, id: id });
        };
      });
    },
    emit: function (event, payload) { return call('shell:event.emit', { event: event, payload: payload === undefined ? null : payload }); },
    emitTo: function (target, event, payload) {
      return call('shell:event.emit_to', { target: target, event: event, payload: payload === undefined ? null : payload });
    },
    window: {
      hide: function () { return call('shell:window.hide', {}); },
      startDragging: function () { return call('shell:window.start_dragging', {}); }
    }
  };
  Object.freeze(shell.window);
  Object.defineProperty(window, 'MVShell', { value: Object.freeze(shell), writable: false, configurable: false });
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    var region = e.target.closest('[data-mv-drag-region]');
    if (!region || e.target.closest('button, a, input, select, textarea, [data-mv-no-drag]')) return;
    e.preventDefault();
    shell.window.startDragging();
  }, true);
})();
)JS";
    return script;
}

}  // namespace mirevo
