#pragma once
// The command layer: the native end of the installer page's commands, declared in one
// command table (name, who may call, argument reader, handler). dispatch() runs on the shell's
// main thread and only looks the name up; each command's body (access check, argument reading,
// the engine operation, the answer) runs as a task of the async run time, so no command body
// ever runs on the main thread. Calls run concurrently and answer in any order.
//
// The layer keeps no state but the managed engine record, which the window's setup registers
// before the page loads. It must outlive nothing: its tasks hold what they use.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/task_runner.h"
#include "base/result.h"
#include "installer/src/engine/engine.h"
#include "platform/env/env.h"
#include "platform/shell/shell.h"

namespace installer {

// What open_path lets through to the opener: an http or https address, or a folder that exists.
// Text starting with "-" never goes (the opener would take it for an option). Fails with
// "open <path>: ..." saying why.
base::Status check_open_target(platform::Env& env, const std::string& path);

class CommandLayer {
 public:
  CommandLayer(base::async::TaskRunner& runtime, platform::Env& env);

  // Registers the engine record the commands receive as `eng`; when one is registered already the
  // new one is dropped and the first stays. Any thread.
  void manage(std::shared_ptr<Engine> engine);
  std::shared_ptr<Engine> managed() const;

  // dispatch_command: true when `call.name` is one of the commands (byte for byte), after its task
  // was spawned; false otherwise, and nothing was started. Main thread (any thread works).
  bool dispatch(platform::shell::CommandCall& call);

  // The names, in the command table's (the page's) order.
  static const std::vector<std::string>& names();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace installer
