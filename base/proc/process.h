#pragma once
// Running programs by name with an argument vector (never through a shell).
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace base {

struct ProcessOutput {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] looked up on PATH when it holds no "/"), waits, and collects both
// output streams. The error is the system's text when the program could not be started.
Result<ProcessOutput> run_and_wait(const std::vector<std::string>& argv);

// Starts `argv` without waiting; the child is reaped in the background. False when it could not
// be started.
bool spawn_and_forget(const std::vector<std::string>& argv);

// Starts `argv` (looked up on PATH like run_and_wait) as the leader of a new session, so it
// keeps running when the caller's terminal or process group goes away: standard input, output
// and error on /dev/null, `cwd` as its folder, default signal handling and an empty signal mask.
// Does not wait and does not reap: meant for a short-lived caller (a launcher) that exits right
// after, whose children init adopts. Returns the child's pid, or the system's text when it could
// not be started (a missing program included).
Result<int> start_in_new_session(const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace base
