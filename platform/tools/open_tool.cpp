// open: "open PATH.app" starts the bundle's program, "open -a NAME" finds NAME.app in the
// Applications folders first, and any other path or a URL goes to the desktop's opener
// (xdg-open). Programs are started in a session of their own with "/" as their folder and
// nothing on their standard streams, and are not waited for, as macOS's open does. A bundle
// whose program already runs is not started twice.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/proc/process.h"
#include "platform/tools/app_bundle.h"
#include "platform/tools/tool_common.h"

namespace platform::tools::detail {
namespace {

namespace fs = std::filesystem;

int usage() {
  print_err("Usage: open [-a <application>] [<file or URL> ...]\n");
  return 1;
}

std::string home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

bool is_dir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string without_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// "scheme:rest" with a scheme of a letter and then letters, digits, "+", "-" or ".".
bool looks_like_url(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return false;
  }
  return true;
}

std::optional<fs::path> find_app(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    const fs::path p = without_trailing_slashes(name);
    return is_dir(p) ? std::optional(fs::absolute(p)) : std::nullopt;
  }
  const std::string bundle = name.ends_with(".app") ? name : name + ".app";
  const char* sandbox = std::getenv("CORVANTIS_SANDBOX");
  for (const auto& folder : application_folders(home_folder(), sandbox ? sandbox : "")) {
    if (is_dir(folder / bundle)) return folder / bundle;
  }
  return std::nullopt;
}

int launch_bundle(const fs::path& bundle, const std::vector<std::string>& extra) {
  auto exe = bundle_executable(bundle);
  if (!exe.ok()) return fail("open", "The application " + bundle.string() + " cannot be opened: " + exe.error());
  std::error_code ec;
  const fs::path program = fs::canonical(*exe, ec);
  if (!ec && !processes_running(program).empty()) return 0;  // already running: nothing to start
  std::vector<std::string> argv = {ec ? exe->string() : program.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (auto started = base::start_in_new_session(argv, "/"); !started.ok())
    return fail("open", "The application " + bundle.string() + " cannot be opened: " + started.error());
  return 0;
}

int hand_to_desktop(const std::string& target) {
  if (auto started = base::start_in_new_session({"xdg-open", target}, "/"); !started.ok())
    return fail("open", "No application knows how to open " + target + " (xdg-open: " + started.error() + ").");
  return 0;
}

int open_target(const std::string& target) {
  struct stat st;
  if (looks_like_url(target) && ::stat(target.c_str(), &st) != 0) return hand_to_desktop(target);
  const fs::path p = fs::absolute(without_trailing_slashes(target));
  if (::stat(p.c_str(), &st) != 0) {
    print_err("The file " + p.string() + " does not exist.\n");
    return 1;
  }
  if (S_ISDIR(st.st_mode) && p.extension() == ".app") return launch_bundle(p, {});
  return hand_to_desktop(p.string());
}

}  // namespace

int open_main(const Args& args) {
  const auto parsed = parse_args("open", args, 0, {}, {"-a"});
  if (!parsed) return usage();
  const auto app_name = parsed->value("-a");
  const std::vector<std::string>& targets = parsed->operands;
  if (app_name) {
    const auto bundle = find_app(*app_name);
    if (!bundle) {
      print_err("Unable to find application named '" + *app_name + "'\n");
      return 1;
    }
    // The files to open go to the app as arguments, absolute, since it starts in "/".
    std::vector<std::string> files;
    for (const auto& t : targets) files.push_back(looks_like_url(t) ? t : fs::absolute(t).string());
    return launch_bundle(*bundle, files);
  }
  if (targets.empty()) return usage();
  int code = 0;
  for (const auto& t : targets)
    if (open_target(t) != 0) code = 1;
  return code;
}

}  // namespace platform::tools::detail
