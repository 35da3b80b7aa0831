/*
 * Carries calls between a page and the native side as JSON text, and builds the script that gives
 * the page its end. The page's invoke sends an object with "cmd" and "args", which parse_page_call
 * reads; a CommandReply delivers one PageAnswer, and page_answer_text writes it as the "ok" or
 * "err" envelope on which invoke resolves or rejects. Events go the other way: page_event_script
 * calls __emit on the object that page_commands_script installed, and __emit runs the listeners
 * for that name. The key names on both sides must stay in step.
 */
#include "platform/shell/page_commands.h"

#include <fmt/format.h>

#include "base/json/text.h"

namespace platform::shell {

// ---- Replies --------------------------------------------------------------------------------

CommandReply::~CommandReply() {
  // A reply destroyed without an answer reports a failure, so the page's promise is settled even
  // when a command handler forgets or discards it.
  if (deliver_) deliver_(PageAnswer{false, nullptr, "command dropped"});
}

void CommandReply::answer(PageAnswer a) {
  std::function<void(PageAnswer)> deliver;
  {
    // Swapping the callback out under the lock lets one answer through: after resolve, a later
    // reject or the destructor finds it empty and does nothing. It is called after the lock is
    // released, so it may itself call answered().
    std::lock_guard lock(mu_);
    deliver.swap(deliver_);
  }
  if (deliver) deliver(std::move(a));
}

void CommandReply::resolve(nlohmann::json value) { answer(PageAnswer{true, std::move(value), {}}); }

void CommandReply::reject(std::string text) { answer(PageAnswer{false, nullptr, std::move(text)}); }

bool CommandReply::answered() const {
  std::lock_guard lock(mu_);
  // Turns true as soon as an answer is taken, which can be before the callback has finished.
  return !deliver_;
}

// ---- Envelopes ------------------------------------------------------------------------------

std::optional<PageCallText> parse_page_call(std::string_view text) {
  // The last argument turns parse exceptions off; bad text comes back as a discarded value and is
  // refused on the next line.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) return std::nullopt;
  // Missing or null args become an empty object, so a handler gets an object in each accepted
  // call. {"cmd":"x"} and {"cmd":"x","args":null} give the same result, while "args":[1] is
  // refused.
  PageCallText call{cmd->get<std::string>(), nlohmann::json::object()};
  auto args = doc.find("args");
  if (args != doc.end() && !args->is_null()) {
    if (!args->is_object()) return std::nullopt;
    call.args = std::move(*args);
  }
  return call;
}

std::string page_answer_text(const PageAnswer& answer) {
  nlohmann::json envelope = nlohmann::json::object();
  if (answer.ok) {
    // A null value is still written, as {"ok":null}; the page script tests which key is present,
    // not its value.
    envelope["ok"] = answer.value;
  } else {
    envelope["err"] = answer.error;
  }
  return base::json::compact(envelope);
}

// ---- Dialog ---------------------------------------------------------------------------------

OpenDialogRequest read_open_dialog_request(const nlohmann::json& args) {
  // Fields that are missing or of the wrong type keep the defaults false and empty, and the
  // request is not refused: "multiple":1 reads as false.
  OpenDialogRequest r;
  if (!args.is_object()) return r;
  auto flag = [&](const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
  };
  auto text = [&](const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.directory = flag("directory");
  r.multiple = flag("multiple");
  r.title = text("title");
  r.default_path = text("defaultPath");
  return r;
}

nlohmann::json open_dialog_answer_json(const OpenDialogRequest& request, const OpenDialogAnswer& answer) {
  // No answer and an empty list both reach the page as null.
  if (!answer || answer->empty()) return nullptr;
  // The shape follows the request, not the number of paths: one chosen path is a plain string
  // without multiple, and a list of one with it.
  if (!request.multiple) return answer->front();
  return *answer;
}

// ---- Page scripts ---------------------------------------------------------------------------

std::string page_commands_script(const PageCommandsConfig& config, std::string_view transport) {
  // The object is frozen and defined read-only, so a page script cannot swap the channel under
  // the page's own modules. Failures reach the page as plain strings.
  return fmt::format(R"JS((function () {{
  "use strict";
  if (window.top !== window) return;
  var G = {0};
  if (Object.prototype.hasOwnProperty.call(window, G)) return;
  var send = {1};
  var listeners = new Map();
  function fail(e) {{
    if (typeof e === "string") throw e;
    throw String((e && e.message) || e);
  }}
  function invoke(cmd, args) {{
    if (args === undefined || args === null) args = {{}};
    var text;
    try {{ text = JSON.stringify({{ cmd: String(cmd), args: args }}); }} catch (e) {{ return Promise.reject(String(e)); }}
    return Promise.resolve().then(function () {{ return send(text); }}).then(function (answer) {{
      var a = typeof answer === "string" ? JSON.parse(answer) : answer;
      if (a && Object.prototype.hasOwnProperty.call(a, "err")) throw String(a.err);
      return a && Object.prototype.hasOwnProperty.call(a, "ok") ? a.ok : null;
    }}, fail);
  }}
  function nothing() {{ return undefined; }}
  var win = Object.freeze({{
    minimize: function () {{ return invoke("shell:window_minimize").then(nothing); }},
    close: function () {{ return invoke("shell:window_close").then(nothing); }},
    toggleMaximize: function () {{ return invoke("shell:window_toggle_maximize").then(nothing); }},
    startDragging: function () {{ return invoke("shell:window_start_dragging").then(nothing); }}
  }});
  var api = {{
    invoke: invoke,
    listen: function (event, cb) {{
      var name = String(event);
      if (typeof cb !== "function") return Promise.reject("listen needs a function");
      var set = listeners.get(name);
      if (!set) {{ set = new Set(); listeners.set(name, set); }}
      var entry = function (payload) {{ cb(payload); }};
      set.add(entry);
      return Promise.resolve(function () {{ set.delete(entry); }});
    }},
    dialog: Object.freeze({{
      open: function (options) {{ return invoke("shell:dialog_open", options || {{}}); }}
    }}),
    window: win,
    os: {2}
  }};
  Object.defineProperty(api, "__emit", {{ value: function (name, payload) {{
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set).forEach(function (fn) {{
      try {{ fn(payload); }} catch (e) {{ setTimeout(function () {{ throw e; }}); }}
    }});
  }} }});
  Object.freeze(api);
  Object.defineProperty(window, G, {{ value: api, writable: false, configurable: false, enumerable: false }});
  document.addEventListener("mousedown", function (e) {{
    if (e.button !== 0 || !e.target || !e.target.closest) return;
    if (!e.target.closest("[data-shell-drag-region]")) return;
    if (e.target.closest("button, a, input, select, textarea, [data-shell-no-drag]")) return;
    win.startDragging().catch(nothing);
  }}, true);
}})();
)JS",
                     base::json::compact(config.global_name), transport, base::json::compact(config.os));
}

// Event name and payload go in as JSON, so quotes in them cannot end the script's string early.
// With global name "G", event "tick" and payload 1 the call reads s.__emit("tick",1). On a page
// where the object is not installed the script does nothing.
std::string page_event_script(const PageCommandsConfig& config, std::string_view event,
                              const nlohmann::json& payload) {
  return fmt::format("(function(){{var s=window[{0}];if(s&&s.__emit)s.__emit({1},{2});}})();",
                     base::json::compact(config.global_name), base::json::compact(std::string(event)), base::json::compact(payload));
}

}  // namespace platform::shell
