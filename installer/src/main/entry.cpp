#include "installer/src/main/entry.h"

#include <unistd.h>

#include "installer/src/headless/headless_run.h"
#include "installer/src/window/window_app.h"
#include "installer/src/main/helper_modes.h"
#include "installer/src/main/stand_in.h"
#include "installer/src/manifest/embedded_manifest.h"
#include "installer/src/paths/edition.h"

namespace installer {
namespace {

// Kept by hand: a flag added to the parser appears here only when a line is added. The two
// --elevated flags are not listed.
constexpr std::string_view kHelp =
    "Corvantis platform installer\n"
    "\n"
    "  (no flags)            open the installer window\n"
    "  --headless            install from the terminal (automatic over SSH)\n"
    "  --yes                 accept the recommended selection without asking\n"
    "  --with a,b            add components by id\n"
    "  --without a,b         drop optional components by id\n"
    "  --models-dir DIR      where model packs go\n"
    "  --key provider=value  store a provider key (anthropic, openai, google, openrouter, xai, opencode-go)\n"
    "  --mission \"text\"      queue your first night as soon as the runtime is up\n"
    "  --mission-window W    quiet (tonight, default) or now\n"
    "  --no-launch           don't open the app at the end\n"
    "  --list                show components and exit\n"
    "  --version\n";

}  // namespace

// The order of the tests decides, not the order of the arguments: "--list --version" gives the
// version line. --elevated-task counts only when flag_values finds a value for it; with none, the
// later tests decide.
ModeChoice choose_mode(const std::vector<std::string>& args) {
  if (has_flag(args, "--elevated-serve")) return {Mode::elevated_serve, {}};
  if (auto files = flag_values(args, "--elevated-task"); !files.empty()) return {Mode::elevated_task, files.front()};
  if (has_flag(args, "--version")) return {Mode::version, {}};
  if (has_flag(args, "--help") || has_flag(args, "-h")) return {Mode::help, {}};
  if (has_flag(args, "--headless") || has_flag(args, "--list")) return {Mode::terminal, {}};
  return {Mode::window, {}};
}

std::string window_title(const Manifest& manifest) { return installer_title(manifest); }

int installer_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const ModeChoice choice = choose_mode(args);
  switch (choice.mode) {
    case Mode::elevated_serve:
      // `out` carries one JSON value per line in this mode, so nothing else may be printed there.
      return serve_elevated_tasks(platform::system_env(), STDIN_FILENO, out, err);
    case Mode::elevated_task:
      return run_elevated_task_file(platform::system_env(), choice.task_file, err);
    case Mode::version:
      out << "corvantis-platform-installer " << kInstallerVersion << " (" << kPlatformId << ")\n";
      out.flush();
      return 0;
    case Mode::help:
      out << kHelp;
      out.flush();
      return 0;
    case Mode::terminal:
      // Before the run time's threads exist: the process's environment is changed only here.
      put_stand_ins_on_path(platform::system_env());
      return headless_main(args);
    case Mode::window: {
      // PATH is changed first here too, before the window code gets control and could start
      // threads.
      put_stand_ins_on_path(platform::system_env());
      const Manifest manifest = load_embedded_manifest();
      return run_window_installer(manifest, window_title(manifest), err);
    }
  }
  // Every enumerator returns inside the switch, so only a value outside the enum gets here.
  return 2;
}

}  // namespace installer
