#pragma once
// Starting other programs from the installer: run_command (an argument vector, never a shell,
// both outputs captured), exit_error (a finished command as one readable failure line),
// run_as_admin (one command through the system's administrator prompt, by way of osascript) and
// helper_command (the installer's own executable, started as its administrator helper).
//
// run_command and run_as_admin suspend the calling task, never a worker thread, while the program
// runs (the wait happens on the run time's blocking pool); they keep no state, so any number may
// run at once. Failures are message texts; nothing here writes to the engine's log.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task_runner.h"
#include "base/result.h"
#include "platform/env/env.h"

namespace installer {

// What running programs needs: the run time whose blocking pool waits for them and the Env that
// starts them. Both outlive every call.
struct CommandHost {
  base::async::TaskRunner& runtime;
  platform::Env& env;
};

// A command that ran to its end.
struct CommandOutput {
  std::int32_t code = 0;     // the exit status; -1 when a signal ended the program
  std::string stdout_text;   // decoded as UTF-8, invalid sequences replaced by U+FFFD
  std::string stderr_text;
};

// No command runs longer than this: a program that hangs cannot stall the install for good.
inline constexpr std::chrono::hours kCommandTimeLimit{1};

// Runs `program` (looked up on PATH unless it holds a "/") with `args`, standard input on the null
// device. A non-zero exit is no failure here; the failure is "<program>: <system error text>" when
// the program cannot be started or its output cannot be collected.
base::async::Task<base::Result<CommandOutput>> run_command(CommandHost host, std::string program,
                                                           std::vector<std::string> args);

// Nothing for exit code 0; otherwise "<name> exited with code <code>: <detail>", the detail being
// the last line of the trimmed standard error (else of the trimmed standard output), or
// "<name> exited with code <code>" when both are blank.
std::optional<std::string> exit_error(const CommandOutput& output, std::string_view name);

// `word` in single quotes for a POSIX shell, every single quote inside written as '\''.
std::string shell_quote(std::string_view word);
// `text` with every `c` replaced by `replacement`.
std::string escape_chars(std::string_view text, char c, std::string_view replacement);

// The shell line of `program` and `args`, each word quoted, as an AppleScript that runs it with
// administrator rights: do shell script "<line, escaped>" with administrator privileges.
std::string admin_script(std::string_view program, const std::vector<std::string>& args);

// Runs `program` with `args` as administrator through `osascript -e <admin_script>`. A cancelled
// prompt and a failing program both come back as exit_error's text naming `program`.
base::async::Task<base::Status> run_as_admin(CommandHost host, std::string program, std::vector<std::string> args);

// The executable started as the administrator helper: APPIMAGE when set, else this executable's
// path, else "corvantis-installer".
std::string helper_command(platform::Env& env);

}  // namespace installer
