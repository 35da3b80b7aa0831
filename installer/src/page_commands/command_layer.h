#pragma once
// The command layer: the native end of the installer page's thirteen commands. dispatch() runs on
// the shell's main thread and only recognises the name; each command's body (argument reading,
// the engine operation, the answer) runs as a task of the async run time, so no command body
// ever runs on the main thread. Calls run concurrently and answer in any order.
//
// The layer keeps no state but the managed engine record, which the window's setup registers
// before the page loads. It must outlive nothing: its tasks hold what they use.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/runtime.h"
#include "base/result.h"
#include "installer/src/engine/engine.h"
#include "platform/env/env.h"
#include "platform/shell/shell.h"

namespace installer {

// The engine's operations behind the commands, one per command; the handlers call exactly one.
// An empty operation answers "<command> is not available in this build".
struct CommandOps {
  using EnginePtr = std::shared_ptr<Engine>;
  using Json = nlohmann::json;
  using Lines = std::vector<std::string>;
  std::function<base::async::Task<Json>(EnginePtr)> boot;
  std::function<void(EnginePtr, std::vector<std::string>)> prefetch;
  std::function<void(EnginePtr, std::string)> deselect;
  std::function<base::Status(EnginePtr, std::vector<std::string>, std::optional<std::string>)> commit;
  std::function<Json(EnginePtr)> snapshot;
  std::function<base::async::Task<base::Result<Json>>(EnginePtr, std::vector<std::pair<std::string, std::string>>,
                                                      bool)>
      save_keys;
  std::function<base::async::Task<base::Result<Json>>(EnginePtr, std::string, std::optional<std::string>)>
      save_mission;
  std::function<base::async::Task<base::Result<Lines>>(EnginePtr, std::vector<std::string>)> import_skills;
  std::function<base::async::Task<base::Result<Lines>>(EnginePtr, std::vector<std::string>)> import_agents;
  std::function<base::async::Task<base::Result<std::string>>(EnginePtr)> launch;
  // Blocking; runs on the blocking pool.
  std::function<base::Status(platform::Env&, const std::string&)> open_path;
};

// The engine's own operations.
CommandOps engine_command_ops();

// What open_path lets through to the opener: an http or https address, or a folder that exists.
// Text starting with "-" never goes (the opener would take it for an option). Fails with
// "open <path>: ..." saying why.
base::Status check_open_target(platform::Env& env, const std::string& path);

class CommandLayer {
 public:
  CommandLayer(base::async::Runtime& runtime, platform::Env& env, CommandOps ops = engine_command_ops());

  // Registers the engine record the commands receive as `eng`; when one is registered already the
  // new one is dropped and the first stays. Any thread.
  void manage(std::shared_ptr<Engine> engine);
  std::shared_ptr<Engine> managed() const;

  // dispatch_command: true when `call.name` is one of the thirteen (byte for byte), after its task
  // was spawned; false otherwise, and nothing was started. Main thread (any thread works).
  bool dispatch(platform::shell::CommandCall& call);

  // The thirteen names, in the page's table order.
  static const std::vector<std::string>& names();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace installer
