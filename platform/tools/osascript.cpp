// osascript -e SCRIPT: runs the two statements of applescript.h.
//
// "do shell script" runs the line with /bin/sh and prints what it wrote to its standard output.
// "with administrator privileges" runs it as root: directly when the caller is root, else through
// pkexec (polkit's prompt), which gets the caller's PATH so the line finds the same programs.
// A failing line, and a prompt the user cancels or that refuses, end as a failing osascript does:
// exit code 1 and "<start>:<end>: execution error: <text> (<number>)" on standard error.
//
// "tell application "X" to quit" sends SIGTERM to every process of this user that runs the
// program of a bundle named X.app and waits a bounded time for them to end; with none running
// there is nothing to do.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <variant>

#include "base/proc/process.h"
#include "base/sync/clock.h"
#include "base/text/strings.h"
#include "platform/tools/app_bundle.h"
#include "platform/tools/applescript.h"
#include "platform/tools/tool_common.h"

namespace platform::tools::detail {
namespace {

constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Written by the elevated shell before the line runs: without it, pkexec never started the line.
constexpr std::string_view kStartedMark = "corvantis-osascript-elevated";
constexpr int kPkexecDismissed = 126;
constexpr int kUserCanceled = -128;
constexpr int kAuthorizationDenied = -60005;
constexpr int kAuthorizationInternal = -60008;
constexpr auto kQuitWait = std::chrono::seconds(5);

int usage() {
  print_err("usage: osascript [-l language] [-e script] [-s {ehso}] [-i]\n");
  return 1;
}

int execution_error(std::size_t script_size, std::string text, int code) {
  print_err(ScriptError{0, script_size, "execution error", std::move(text), code}.render() + "\n");
  return 1;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && base::is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string last_line(std::string_view s) {
  s = trim_end(s);
  const auto nl = s.rfind('\n');
  return std::string(nl == std::string_view::npos ? s : s.substr(nl + 1));
}

int run_shell(const ShellScript& s, std::size_t script_size) {
  const bool elevate = s.as_admin && ::geteuid() != 0;
  std::vector<std::string> argv = {"/bin/sh", "-c", s.command};
  if (elevate) {
    const char* path = std::getenv("PATH");
    argv = {"pkexec", "/usr/bin/env", std::string("PATH=") + (path && *path ? path : kDefaultPath), "/bin/sh", "-c",
            "printf '%s\\n' " + std::string(kStartedMark) + " && exec /bin/sh -c \"$1\"", "sh", s.command};
  }
  auto ran = base::run_and_wait(argv);
  if (!ran.ok()) {
    if (elevate)
      return execution_error(script_size, "The administrator prompt (pkexec) could not be started: " + ran.error(),
                             kAuthorizationInternal);
    return execution_error(script_size, "/bin/sh: " + ran.error(), 127);
  }
  base::ProcessOutput& out = *ran;
  if (elevate) {
    const std::string mark = std::string(kStartedMark) + "\n";
    if (!out.out.starts_with(mark)) {
      if (out.status == kPkexecDismissed) return execution_error(script_size, "User canceled.", kUserCanceled);
      std::string why = last_line(out.err);
      if (why.empty()) why = "The administrator user name or password was incorrect.";
      return execution_error(script_size, why, kAuthorizationDenied);
    }
    out.out.erase(0, mark.size());
  }
  if (out.status != 0) {
    std::string text(trim_end(out.err));
    if (text.empty()) text = "The command exited with a non-zero status.";
    return execution_error(script_size, text, out.status);
  }
  // The result is the line's output without its final line feed; osascript ends it with one.
  std::string_view result = out.out;
  if (result.ends_with('\n')) result.remove_suffix(1);
  print_out(std::string(result) + "\n");
  return 0;
}

int quit_app(const QuitApp& q, std::size_t script_size) {
  const std::vector<int> pids = processes_of_app(q.app_name);
  for (int pid : pids) ::kill(pid, SIGTERM);
  auto clock = base::real_clock();
  const auto deadline = clock->now() + kQuitWait;
  auto all_ended = [&] {
    for (int pid : pids)
      if (!process_ended(pid)) return false;
    return true;
  };
  while (!all_ended()) {
    if (clock->now() >= deadline)
      return execution_error(script_size, q.app_name + " got an error: User canceled.", kUserCanceled);
    clock->sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

}  // namespace

int osascript_main(const Args& args) {
  std::string script;
  bool have_script = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-e" || a == "-l" || a == "-s") {
      if (i + 1 >= args.size()) return usage();
      const std::string& value = args[++i];
      if (a == "-e") {
        if (have_script) script += "\n";
        script += value;
        have_script = true;
      } else if (a == "-l" && !base::iequals_ascii(value, "AppleScript")) {
        return fail("osascript", "no such component \"" + value + "\"");
      }
    } else if (a == "-i") {
      // Nothing here is interactive.
    } else if (!have_script) {
      // A script file, or the script on standard input: only -e scripts are run here.
      return usage();
    }
    // Arguments after the script are for its "run" handler, which these statements do not have.
  }
  if (!have_script) return usage();
  const ParsedScript parsed = parse_applescript(script);
  if (const auto* e = std::get_if<ScriptError>(&parsed)) {
    print_err(e->render() + "\n");
    return 1;
  }
  if (const auto* s = std::get_if<ShellScript>(&parsed)) return run_shell(*s, script.size());
  return quit_app(std::get<QuitApp>(parsed), script.size());
}

}  // namespace platform::tools::detail
