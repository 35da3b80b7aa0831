#pragma once
// The installer's two administrator-helper modes: one task file (--elevated-task FILE) or one
// task per line of standard input (--elevated-serve). Single-threaded, on the main thread.
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/env/env.h"

namespace installer {

// Serve mode: writes the ready line {"ready":true}, then reads `in_fd` line by line (a line feed
// ends a line, a carriage return before it is dropped, a last line without one counts, blank
// lines are skipped) and answers each task line with its progress lines and one answer line,
// {"ok":true} or {"error":"...","ok":false} ("bad task: {}" for a line that is no task), each
// compact JSON flushed at once on `out`; a line over 64 MiB is skipped and answered as a bad task.
// Programs of `run` operations write to standard error.
// Answers 0 at the end of the input, 1 after a read error or a line that is not UTF-8.
int serve_elevated_tasks(platform::Env& env, int in_fd, std::ostream& out, std::ostream& err);

// Task-file mode: reads, parses and performs the task in `path`. The helper runs as root: the file
// must be a regular file (not a link, not a FIFO), owned by the user who asked for the helper
// (PKEXEC_UID, else SUDO_UID, else the helper's own user) and writable by nobody else. 0 when done; else writes
// "elevated task failed: {}" ("read task: {}", "parse task: {}" or the task's failure) on `err`
// and answers 1.
int run_elevated_task_file(platform::Env& env, const std::string& path, std::ostream& err);

// Serve mode's sink: one value as compact JSON and a line feed on `out`, flushed, under a lock
// shared by every line the helper writes. Write errors are ignored.
void write_result_line(std::ostream& out, const nlohmann::json& value);

}  // namespace installer
