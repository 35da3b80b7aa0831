#pragma once
// Page commands and events: what the shell's own pages (the compiled-in assets) may call on the
// native side, and what the native side tells them. The page-side object, the call envelope and
// the shell's built-in calls (dialog, window) live here once; a backend only carries the calls
// in (WebKitGTK's script messages, or HTTP when the headless backend serves the page) and the
// events out.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::shell {

class Window;

// The page commands of a program. Without a global name no page gets one and no call is taken.
struct PageCommandsConfig {
  std::string global_name;  // the page's global object, e.g. "__CORVANTIS_SHELL__"
  std::string os;           // what the object tells the page as `os`
};

// How a call ended: a JSON value, or a failure text the page's promise rejects with.
struct PageAnswer {
  bool ok = false;
  nlohmann::json value;  // ok
  std::string error;     // not ok
};

// The answer channel of one page call: the first answer counts, later ones are ignored; a reply
// dropped unanswered rejects the call with "command dropped", so no page promise hangs. Any
// thread; the delivery itself is the backend's (it carries the answer to where the call came in).
class CommandReply {
 public:
  explicit CommandReply(std::function<void(PageAnswer)> deliver) : deliver_(std::move(deliver)) {}
  ~CommandReply();
  CommandReply(const CommandReply&) = delete;
  CommandReply& operator=(const CommandReply&) = delete;

  void resolve(nlohmann::json value);
  void reject(std::string text);
  bool answered() const;

 private:
  void answer(PageAnswer a);
  mutable std::mutex mu_;
  std::function<void(PageAnswer)> deliver_;  // emptied by the first answer
};

// One page-to-native command. `args` is always a JSON object.
struct CommandCall {
  std::string name;
  nlohmann::json args;
  std::weak_ptr<Window> window;  // the calling window
  std::shared_ptr<CommandReply> reply;
};

// Runs on the main thread for every call that is not one of the shell's own. Answers true when it
// took the call (and will answer it through the reply, from any thread), false for a name it does
// not know, which the shell then rejects with "Command <name> not found".
using CommandHandler = std::function<bool(CommandCall&)>;

// The open dialog the page asks for through `dialog.open`.
struct OpenDialogRequest {
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::string default_path;
};
// The paths chosen: none when cancelled; the page gets null, one path, or a list (multiple).
using OpenDialogAnswer = std::optional<std::vector<std::string>>;
nlohmann::json open_dialog_answer_json(const OpenDialogRequest& request, const OpenDialogAnswer& answer);
// Reads the page's dialog options; unknown or mistyped members fall back to their defaults.
OpenDialogRequest read_open_dialog_request(const nlohmann::json& args);

// A monitor as the window system reports it: the work area in physical pixels and the scale
// factor (physical pixels per logical pixel).
struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double scale = 1;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

// The call envelope every backend carries: {"cmd": name, "args": {...}}. Nothing for text that is
// not such an object; absent or null args become {}.
struct PageCallText {
  std::string name;
  nlohmann::json args;
};
std::optional<PageCallText> parse_page_call(std::string_view text);
// The answer envelope the page-side object reads: {"ok": value} or {"err": text}.
std::string page_answer_text(const PageAnswer& answer);

// The page-side object, run at document start in the top frame of the program's own pages.
// `transport` is a JavaScript expression of a function (envelope text) -> Promise of the answer
// envelope text; events reach the page through `<global>.__emit(name, payload)`.
std::string page_commands_script(const PageCommandsConfig& config, std::string_view transport);
// The script that hands one event to the page's listeners.
std::string page_event_script(const PageCommandsConfig& config, std::string_view event, const nlohmann::json& payload);

}  // namespace platform::shell
