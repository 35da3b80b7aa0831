/*
 * Builds the installer's desktop window around the install engine and tears both down in a set
 * order. run_window_installer prepares the page's assets; WindowProgram::build creates the run
 * time, the command layer and then the shell app, whose setup step creates the window and the
 * engine. From there page commands go through the command layer, and engine events come back to
 * the page through WindowEmitter. The setup and its handlers hold plain pointers to the command
 * layer, so the app must go before it.
 */
#include "installer/src/window/window_app.h"

#include <iostream>

#include "base/sync/thread.h"
#include "installer/src/paths/payload_locations.h"
#include "platform/env/forwarding_env.h"

namespace installer {
namespace {

constexpr const char* kInstallerBundleId = "com.corvantis.platform-installer";
constexpr const char* kPayloadDirVar = "CORVANTIS_PAYLOAD_DIR";

// The process's environment as the payload search sees it, with the bundle's payload folder as
// CORVANTIS_PAYLOAD_DIR: the process's own environment is never changed once threads run.
class PayloadDirEnv : public platform::ForwardingEnv {
 public:
  PayloadDirEnv(platform::Env& target, std::string dir) : ForwardingEnv(target), dir_(std::move(dir)) {}
  std::optional<std::string> env_var(std::string_view name) override {
    if (name == kPayloadDirVar) return dir_;
    return target().env_var(name);
  }

 private:
  std::string dir_;
};

// A variable already set in the environment wins: payload_dir_to_set then gives nothing and the
// plain environment is searched.
PayloadLocations payload_for(platform::Env& env, const std::string& title) {
  std::optional<std::filesystem::path> resources;
  if (auto dir = platform::shell::resource_dir()) resources = *dir;
  if (auto dir = payload_dir_to_set(env, resources)) {
    PayloadDirEnv with_dir(env, std::move(*dir));
    // with_dir goes away on return, so the result must not refer to it.
    return locate_payload(with_dir, title);
  }
  return locate_payload(env, title);
}

}  // namespace

platform::shell::AppConfig installer_app_config(PageAssets assets) {
  platform::shell::AppConfig c;
  c.product_name = "Quellbrook Setup";
  c.main_binary_name = "quellbrook-setup";
  c.version = "1.0.0";
  c.identifier = kInstallerBundleId;
  c.assets = std::move(assets);
  c.content_security_policy = std::string(kPageSecurityPolicy);
  c.page_commands.global_name = std::string(kPageApiGlobal);
  c.page_commands.os = "macos";
  return c;
}

platform::shell::WindowOptions main_window_options(const std::string& title) {
  platform::shell::WindowOptions o;
  o.label = "main";
  o.title = title;
  o.url = std::string(platform::shell::kAssetScheme) + "://localhost/index.html";
  o.inner_size = {1180, 720};
  o.min_inner_size = platform::shell::Size{940, 620};
  o.resizable = true;
  o.centered = true;
  o.visible = true;
  o.focused = true;
  o.background_rgba = 0x05060aff;
  // The text for an install still under way; WindowEmitter replaces it at all-done.
  o.page_lost_text = page_lost_text(std::nullopt);
  return o;
}

// No value means the install has not finished, 0 that it finished without failures, and a larger
// number how many components failed: 1 gives "1 component failed", 3 gives "3 components failed".
std::string page_lost_text(std::optional<std::size_t> failed) {
  std::string text =
      "The installer's page stopped working: its web process ended three times within a minute, so it is "
      "not reloaded again.\n\n";
  if (!failed) {
    return text +
           "What is downloading and installing goes on while this window stays open. Close the window and rerun "
           "to resume; finished parts are kept.";
  }
  if (*failed == 0) return text + "The install has finished: everything is in place. You can close this window.";
  return text + "The install has finished with errors: " + std::to_string(*failed) +
         (*failed == 1 ? " component" : " components") +
         " failed. Close the window and rerun to retry; finished parts are kept.";
}

void WindowEmitter::emit(const EngineEvent& event) {
  // Warnings and errors are logged even when the app is gone. For the component "mission" a line
  // starts "corvantis-platform-installer: mission: ".
  if (const auto* line = std::get_if<LogEvent>(&event); line && (line->level == "warn" || line->level == "error")) {
    // Keeps lines from different threads whole; released before the app is called.
    const std::lock_guard lock(log_mutex_);
    log_ << "corvantis-platform-installer: " << (line->comp ? *line->comp + ": " : "") << line->text << std::endl;
  }
  // Held weakly: the engine keeps this emitter, and a strong pointer could keep the app alive past
  // the app_.reset() in ~WindowProgram.
  auto app = app_.lock();
  if (!app) return;
  app->emit(std::string(event_name(event)), event_payload(event));
  const auto* milestone = std::get_if<InstallMilestone>(&event);
  if (!milestone || milestone->kind != "all-done") return;
  // On the main thread, without waiting for it: the engine's task goes on at once.
  app->post([weak = app_, failed = milestone->failed.size(), title = title_] {
    // By the time this runs the app or its window may be gone, as the queued step keeps neither
    // alive.
    auto a = weak.lock();
    auto window = a ? a->window("main") : nullptr;
    if (!window) return;
    (void)window->set_page_lost_text(page_lost_text(failed));
    if (failed > 0) (void)window->set_title(title + " — finished with errors");
  });
}

// With resources at /A/Resources and an entry named payload in it, gives /A/Resources/payload.
// Gives nothing when the variable is set, the folder is unknown or the entry is missing.
std::optional<std::string> payload_dir_to_set(platform::Env& env,
                                              const std::optional<std::filesystem::path>& resources) {
  if (env.env_var(kPayloadDirVar).has_value()) return std::nullopt;
  if (!resources) return std::nullopt;
  const auto payload = *resources / "payload";
  if (!env.files().stat(payload)) return std::nullopt;  // any kind of file counts
  return payload.string();
}

base::Result<std::unique_ptr<WindowProgram>> WindowProgram::build(Manifest manifest, std::string title,
                                                                  WindowProgramOptions options) {
  std::unique_ptr<WindowProgram> p(new WindowProgram());
  platform::Env* env = options.env ? options.env : &platform::system_env();
  p->runtime_ = std::make_unique<base::async::TaskRunner>(options.runtime);
  p->commands_ = std::make_unique<CommandLayer>(*p->runtime_, *env);

  // These point at objects the program owns through its own pointers, so they stay valid when p is
  // handed to the caller.
  CommandLayer* commands = p->commands_.get();
  base::async::TaskRunner* runtime = p->runtime_.get();
  platform::shell::BuildOptions build;
  build.config = installer_app_config(options.assets ? std::move(*options.assets) : installer_page_assets());
  build.backend = options.backend;
  build.setup = [commands, runtime, env, manifest = std::move(manifest), title,
                 owns_tool_links = options.owns_tool_links](platform::shell::App& app) -> base::Status {
    auto window = app.create_window(main_window_options(title));
    if (!window) return window.failure();

    // The carried payload: the bundle's payload folder unless the variable says otherwise.
    const PayloadLocations payload = payload_for(*env, title);

    // weak_from_this gives an empty pointer until a shared_ptr owns the app, so the shell must own
    // it before running this setup; otherwise events would not reach the page.
    auto sink = std::make_shared<WindowEmitter>(app.weak_from_this(), title);
    auto engine = build_engine_context({*runtime, *env, owns_tool_links}, manifest, payload, sink, false);
    // The setup never fails on the engine's account: without one, every command that needs it
    // says it is not managed.
    if (engine) commands->manage(*engine);

    // A close request stops every download; the close itself goes ahead. A page that ended is
    // brought back by the shell (it boots against the same engine) and said so.
    (*window)->on_event([commands](platform::shell::Window&, platform::shell::WindowEvent& event) {
      if (event.kind() == platform::shell::WindowEventKind::page_ended) {
        std::cerr << "corvantis-platform-installer: " << platform::shell::page_end_log_text(event.page_end())
                  << std::endl;
      }
      // A page that ended returns here too, so losing the page does not cancel downloads.
      if (event.kind() != platform::shell::WindowEventKind::close_requested) return;
      if (auto e = commands->managed()) cancel_all_jobs(*e);
    });
    app.set_command_handler([commands](platform::shell::CommandCall& call) { return commands->dispatch(call); });
    (void)(*window)->set_title(title);
    return base::ok_status();
  };
  // A caller's build_shell takes the place of the platform's and gets the same configuration and
  // setup.
  auto app = options.build_shell ? options.build_shell(std::move(build)) : platform::shell::build(std::move(build));
  if (!app) return app.failure();
  p->app_ = *app;
  return p;
}

WindowProgram::~WindowProgram() {
  // Downloads stop before the run time goes; the app's native objects go on this (main) thread.
  if (commands_) {
    if (auto e = commands_->managed()) cancel_all_jobs(*e);
  }
  // The app's handlers use the command layer, and the command layer was given a reference to the
  // run time. Each goes before what it points at; another order could leave a handler or command
  // with a destroyed object.
  app_.reset();
  commands_.reset();
  runtime_.reset();
}

int WindowProgram::run() { return app_->run(nullptr); }

int run_window_installer(const Manifest& manifest, const std::string& title, std::ostream& err) {
  // The configuration is built on a thread of its own with 8 MiB asked for. A busy code means that
  // the thread did not start; another failure is reported as one of the building itself.
  auto config = base::run_on_own_thread(8 * base::kMiB, [] { return installer_app_config(installer_page_assets()); });
  if (!config) {
    err << (config.code() == base::ErrCode::busy
                ? "corvantis-platform-installer: failed to start the thread that builds the application configuration\n"
                : "corvantis-platform-installer: building the generated application configuration failed\n");
    return 101;
  }

  WindowProgramOptions options;
  // Only the assets are kept: build makes the rest of the configuration again around them and need
  // not call installer_page_assets a second time.
  options.assets = std::move(config->assets);
  // Lets claim_install point the tools' links at this program's file when it takes the install
  // lock.
  options.owns_tool_links = true;
  auto program = WindowProgram::build(manifest, title, std::move(options));
  if (!program) {
    err << "error while running the Corvantis installer: " << program.error() << "\n";
    return 101;
  }
  (*program)->run();
  return 0;
}

}  // namespace installer
