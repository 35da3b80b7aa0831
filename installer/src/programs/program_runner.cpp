/*
 * Runs programs and turns their results into values or readable messages. run_command does the
 * actual run on the blocking pool; run_as_admin builds on it by wrapping the wanted command in a
 * script for osascript and passing the result through exit_error. The text of such a command is
 * quoted twice, first for the shell and then for AppleScript, and the two layers must be applied
 * in that order.
 */
#include "installer/src/programs/program_runner.h"

#include "base/proc/process.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace installer {
namespace {

// The last line of `text` once white space is trimmed from both ends; nothing when blank.
std::optional<std::string> last_line(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  const auto nl = trimmed.rfind('\n');
  std::string_view line = nl == std::string_view::npos ? trimmed : trimmed.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

base::async::Task<base::Result<CommandOutput>> run_command(CommandHost host, std::string program,
                                                           std::vector<std::string> args) {
  base::ProcessRequest req;
  req.argv.reserve(args.size() + 1);
  // Copied, not moved: the failure message below still needs the name.
  req.argv.push_back(program);
  for (auto& a : args) req.argv.push_back(std::move(a));
  req.time_limit = kCommandTimeLimit;
  req.clock = host.env.clock();
  platform::Env& env = host.env;
  auto job = [&env, req = std::move(req)] { return env.run_program(req); };
  auto ran = co_await host.runtime.blocking(std::move(job));
  if (!ran) {
    // The runner's limit messages already name the program.
    if (ran.code() == base::ErrCode::timeout) co_return ran.failure();
    co_return base::err(ran.code(), program + ": " + ran.error());
  }
  CommandOutput out;
  // A signal overrides the status, so exit_error reports a killed program as failed whatever
  // status came with it.
  out.code = ran->term_signal != 0 ? -1 : ran->status;
  out.stdout_text = base::utf8_lossy(ran->out);
  out.stderr_text = base::utf8_lossy(ran->err);
  co_return out;
}

// Code 2 from "tar" with a standard error ending in "No such file" gives "tar exited with code 2:
// No such file".
std::optional<std::string> exit_error(const CommandOutput& output, std::string_view name) {
  if (output.code == 0) return std::nullopt;
  std::string message = std::string(name) + " exited with code " + std::to_string(output.code);
  auto detail = last_line(output.stderr_text);
  if (!detail) detail = last_line(output.stdout_text);
  if (detail) message += ": " + *detail;
  return message;
}

// Inside single quotes a shell has no escape, so each quote closes the word, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'. An empty word becomes '' and still counts as an
// argument.
std::string shell_quote(std::string_view word) {
  return "'" + escape_chars(word, '\'', "'\\''") + "'";
}

// Goes over the text once and never rescans what it inserted, so a replacement may contain `c`
// itself, as both shell_quote and admin_script need.
std::string escape_chars(std::string_view text, char c, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == c) {
      out.append(replacement);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string admin_script(std::string_view program, const std::vector<std::string>& args) {
  std::string line = shell_quote(program);
  for (const auto& a : args) {
    line.push_back(' ');
    line += shell_quote(a);
  }
  // Backslashes first, so the ones added for the quotes stay single.
  const std::string escaped = escape_chars(escape_chars(line, '\\', "\\\\"), '"', "\\\"");
  // AppleScript undoes this layer first and hands the shell the line as quoted above: 'a"b' is
  // written 'a\"b' here.
  return "do shell script \"" + escaped + "\" with administrator privileges";
}

base::async::Task<base::Status> run_as_admin(CommandHost host, std::string program, std::vector<std::string> args) {
  std::vector<std::string> osa_args{"-e", admin_script(program, args)};
  auto ran = co_await run_command(host, "osascript", std::move(osa_args));
  if (!ran) co_return ran.failure();
  // The code and output are those of osascript, reported under the name of the wanted program. If
  // osascript itself cannot start, the message names osascript instead.
  if (auto failed = exit_error(*ran, program)) co_return base::err(*failed);
  co_return base::ok_status();
}

std::string helper_command(platform::Env& env) {
  // A value that is not valid UTF-8 is passed over, whereas the executable's path below is decoded
  // with replacements.
  if (auto appimage = env.env_var("APPIMAGE"); appimage && base::is_valid_utf8(*appimage)) return *appimage;
  if (auto exe = env.executable_path()) return base::utf8_lossy(exe->string());
  return "corvantis-installer";
}

}  // namespace installer
