#pragma once
// The terminal installer (--headless, --list): header and machine lines, the component table or
// the selection (automatic or by yes/no questions), then provider keys, first mission, commit,
// the progress display until the install run's all-done milestone, the summary and the launch.
//
// run_headless is one task on the engine's run time; headless_main blocks the main thread on it.
// The engine's own tasks run beside it on the run time's workers and reach the terminal only
// through the HeadlessSink. Sleeps go through the run time's clock.
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/async/task_runner.h"
#include "base/async/task.h"
#include "base/result.h"
#include "installer/src/engine/engine.h"
#include "installer/src/headless/headless_sink.h"
#include "installer/src/manifest/manifest.h"
#include "installer/src/paths/payload_locations.h"
#include "platform/env/env.h"

namespace installer {

// The terminal the run talks to. `in` is read on the run time's blocking pool, one line per
// question; `out` and `err` are written from the run's task only.
struct HeadlessTerminal {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool out_is_terminal = false;
  bool in_is_terminal = false;
  // Called right before the commit: from then on Ctrl-C is a request to stop, seen by
  // `interrupted`, instead of the end of the process.
  std::function<void()> watch_interrupts;
  std::function<bool()> interrupted;
};

struct HeadlessDeps {
  base::async::TaskRunner& runtime;
  platform::Env& env;
  Manifest manifest;          // the run's own copy (the compiled-in manifest)
  PayloadLocations payload;   // where this installer's carried files are
  HeadlessTerminal terminal;
  bool owns_tool_links = false;  // EngineDeps::owns_tool_links: the installer program, not a test
};

// The run's engine over the deps' manifest and payload, and the sink its events go to.
struct HeadlessEngine {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<HeadlessSink> sink;
};

// Fails with the engine's build error ("http client ...").
base::Result<HeadlessEngine> build_headless_engine(HeadlessDeps& deps);

// Exit codes: 0 after --list or a good install; 1 when the commit was refused; 2 when the install
// finished with errors; 130 when Ctrl-C stopped the install (the transfers stopped, their partial
// files kept for the next run).
inline constexpr int kExitInterrupted = 130;

// The whole run on an engine built for it (build_headless_engine, nothing else done with it
// yet); `deps` outlives the task.
base::async::Task<int> run_headless(std::vector<std::string> args, HeadlessDeps& deps, HeadlessEngine built);

// The terminal installer on this machine: the compiled-in manifest, the payload this executable
// carries, the process's standard streams and the system's Env. Blocks the calling (main) thread
// until the run ends and answers its exit code. Call before any other thread exists.
int headless_main(const std::vector<std::string>& args);

}  // namespace installer
