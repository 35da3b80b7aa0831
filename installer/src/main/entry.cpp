#include "installer/src/main/entry.h"

#include <unistd.h>

#include "installer/src/main/helper_modes.h"
#include "installer/src/paths/edition.h"

namespace installer {
namespace {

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

int not_built(std::ostream& err, std::string_view what) {
  err << "corvantis-platform-installer: " << what << " is not built yet\n";
  return 2;
}

}  // namespace

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args) {
    if (a == flag) return true;
  }
  return false;
}

std::vector<std::string> flag_values(const std::vector<std::string>& args, std::string_view flag) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == flag) {
      if (i + 1 < args.size()) {
        out.push_back(args[i + 1]);
        ++i;
      }
    } else if (a.size() > flag.size() && a.compare(0, flag.size(), flag) == 0 && a[flag.size()] == '=') {
      out.push_back(a.substr(flag.size() + 1));
    }
  }
  return out;
}

ModeChoice choose_mode(const std::vector<std::string>& args) {
  if (has_flag(args, "--elevated-serve")) return {Mode::elevated_serve, {}};
  if (auto files = flag_values(args, "--elevated-task"); !files.empty()) return {Mode::elevated_task, files.front()};
  if (has_flag(args, "--version")) return {Mode::version, {}};
  if (has_flag(args, "--help") || has_flag(args, "-h")) return {Mode::help, {}};
  if (has_flag(args, "--headless") || has_flag(args, "--list")) return {Mode::terminal, {}};
  return {Mode::window, {}};
}

std::string window_title(const Manifest& manifest) {
  if (manifest.brand.is_object()) {
    const auto it = manifest.brand.find("installerName");
    if (it != manifest.brand.end() && it->is_string()) return it->get<std::string>();
  }
  return manifest.platform.name + " Installer";
}

int installer_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const ModeChoice choice = choose_mode(args);
  switch (choice.mode) {
    case Mode::elevated_serve:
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
      return not_built(err, "the terminal installer (--headless, --list)");
    case Mode::window:
      return not_built(err, "the installer window");
  }
  return 2;
}

}  // namespace installer
