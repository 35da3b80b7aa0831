#pragma once
// Running programs by name with an argument vector (never through a shell).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sync/clock.h"

namespace base {

struct ProcessOutput {
  int status = -1;       // exit status, or 128 + signal number
  int term_signal = 0;   // the signal that ended the program, 0 when it exited
  std::string out;
  std::string err;
};

// Where a program's standard stream goes.
enum class Stdio {
  null,       // /dev/null
  capture,    // a pipe read into ProcessOutput (output streams only)
  inherit,    // the caller's own stream
  to_stderr,  // the caller's standard error (standard output only)
};

// One program run with its limits.
struct ProcessRequest {
  std::vector<std::string> argv;  // argv[0] looked up on PATH when it holds no "/"
  Stdio stdin_mode = Stdio::null;      // null or inherit
  Stdio stdout_mode = Stdio::capture;
  Stdio stderr_mode = Stdio::capture;  // capture, null or inherit
  // Called on the calling thread with each piece of captured standard output as it arrives (the
  // pieces are also kept in ProcessOutput::out).
  std::function<void(std::string_view)> on_out;
  // Variables set for the program on top of (or instead of) the caller's own.
  std::vector<std::pair<std::string, std::string>> env;
  // The program is killed (SIGKILL) when it has not ended this long after its start, measured on
  // `clock` (the real one when none is given), or as soon as `*cancel` reads true.
  std::optional<std::chrono::nanoseconds> time_limit;
  const std::atomic<bool>* cancel = nullptr;
  std::shared_ptr<Clock> clock;
  // Each output stream keeps at most this many bytes; the rest is read and dropped.
  std::size_t max_output = 16 * 1024 * 1024;
};

// Runs the program with its streams as the request says (by default standard input on /dev/null
// and both outputs captured), and waits for it.
// Errors: the system's text (not_found when there is no such program) when it could not be
// started; timeout or cancelled (the program was killed and reaped) when a limit ended it.
// Blocks the calling thread; waits go in slices of at most 50 ms of real time, so a fake clock
// moved by a test ends the run within a slice.
Result<ProcessOutput> run_process(const ProcessRequest& req);

// run_process without a time limit: waits for as long as the program runs (a tool's prompt,
// an unpacking), or until `*cancel` reads true (then the program is killed: error cancelled).
Result<ProcessOutput> run_and_wait(const std::vector<std::string>& argv, const std::atomic<bool>* cancel = nullptr);

// Starts `argv` without waiting, standard input on /dev/null (and its outputs too with
// `null_output`). Does not block. The child is reaped by the process's one reaper thread, which
// runs only while such children are left, looks at them every 100 ms and is stopped and joined
// at process exit. Fails with the system's text when it could not be started (not_found for a
// missing program).
Status spawn_and_forget(const std::vector<std::string>& argv, bool null_output = false);

// Children of spawn_and_forget not reaped yet.
std::size_t unreaped_children();

// Starts `argv` (looked up on PATH like run_and_wait) as the leader of a new session, so it
// keeps running when the caller's terminal or process group goes away: standard input, output
// and error on /dev/null, `cwd` as its folder, default signal handling and an empty signal mask.
// Does not wait and does not reap: meant for a short-lived caller (a launcher) that exits right
// after, whose children init adopts. Returns the child's pid, or the system's text when it could
// not be started (a missing program included).
Result<int> start_in_new_session(const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace base
