#pragma once
// The installer as a window program: its compiled-in application configuration (the page
// assets, the window "main", the page's security policy), the setup that builds the engine with
// an event emitter reaching the page, and the event loop. Built and run on the main thread.
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/async/task_runner.h"
#include "installer/src/engine/engine.h"
#include "installer/src/page_commands/command_layer.h"
#include "installer/src/manifest/manifest.h"
#include "platform/env/env.h"
#include "platform/shell/shell.h"

namespace installer {

using PageAssets = std::map<std::string, std::string, std::less<>>;

// The installer's page, compiled in: path ("/index.html") -> bytes.
PageAssets installer_page_assets();

// Six directives; connect-src admits the shell's own channel (the page's origin) and no network.
inline constexpr std::string_view kPageSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "script-src 'self'; connect-src 'self'";
inline constexpr std::string_view kPageApiGlobal = "__CORVANTIS_SHELL__";

// Product "Quellbrook Setup", binary "quellbrook-setup", version "1.0.0", the installer's bundle
// identifier, the page assets and their policy, the page API object telling the page "macos".
platform::shell::AppConfig installer_app_config(PageAssets assets);
// The window "main": the page's index.html, 1180 x 720 centred, at least 940 x 620, resizable,
// visible and focused, on the dark background 5, 6, 10.
platform::shell::WindowOptions main_window_options(const std::string& title);

// The text of the window's plain page (shown when its page keeps ending): while the install may
// still run (nothing), or once it has ended with `failed` components failed.
std::string page_lost_text(std::optional<std::size_t> failed);

// The engine's events to the page: a broadcast to every window of the program; dropped once the
// program has ended. At the all-done milestone the window "main" (titled `title`) also says how
// the install ended: in its plain page, and in its title when something failed. Warnings and
// errors are also written to `log` (the window program's standard error), one line each, so what
// went wrong is on record after the window has closed. Any thread.
class WindowEmitter : public EventSink {
 public:
  WindowEmitter(std::weak_ptr<platform::shell::App> app, std::string title, std::ostream& log = std::cerr)
      : app_(std::move(app)), title_(std::move(title)), log_(log) {}
  void emit(const EngineEvent& event) override;

 private:
  std::weak_ptr<platform::shell::App> app_;
  const std::string title_;
  std::ostream& log_;
  std::mutex log_mutex_;
};

// The payload folder the setup takes as CORVANTIS_PAYLOAD_DIR: "<resources>/payload" when the
// variable is not set at all (set to anything, the empty text included, it is left alone) and
// that path exists. Nothing otherwise.
std::optional<std::string> payload_dir_to_set(platform::Env& env, const std::optional<std::filesystem::path>& resources);

struct WindowProgramOptions {
  platform::shell::Backend backend = platform::shell::Backend::automatic;
  platform::Env* env = nullptr;       // the system's when null
  std::optional<PageAssets> assets;   // the compiled-in page when unset
  base::async::TaskRunnerOptions runtime;
  bool owns_tool_links = false;  // EngineDeps::owns_tool_links: the installer program, not a test
  // Builds the shell app (tests pick a backend with its own options); platform::shell::build when
  // unset.
  std::function<base::Result<std::shared_ptr<platform::shell::App>>(platform::shell::BuildOptions)> build_shell;
};

// The running window program. Owns, in the order they go: the shell app (dropped on the main
// thread), the command layer with the managed engine, the run time (last).
class WindowProgram {
 public:
  // Builds the shell app and runs the setup: the window "main", the payload folder, the engine
  // (context, emitter, managed state), the close listener and the title. Main thread.
  static base::Result<std::unique_ptr<WindowProgram>> build(Manifest manifest, std::string title,
                                                            WindowProgramOptions options);
  ~WindowProgram();

  // Runs the event loop until the program ends; main thread. Returns its exit code.
  int run();

  platform::shell::App& app() { return *app_; }
  CommandLayer& commands() { return *commands_; }
  std::shared_ptr<Engine> engine() { return commands_->managed(); }
  base::async::TaskRunner& runtime() { return *runtime_; }

 private:
  WindowProgram() = default;
  std::unique_ptr<platform::Env> owned_env_;
  std::unique_ptr<base::async::TaskRunner> runtime_;
  std::unique_ptr<CommandLayer> commands_;
  std::shared_ptr<platform::shell::App> app_;
};

// The window installer of the program entry, given the manifest and the window title: the
// configuration built on a thread of its own (8 MiB of stack), the program and its event loop.
// Returns the exit status: 0 when the loop ended, 101 when the configuration or the program could
// not be built (with a message on `err`).
int run_window_installer(const Manifest& manifest, const std::string& title, std::ostream& err);

}  // namespace installer
