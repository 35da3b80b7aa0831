#pragma once
// Running a small program for its answer (the probe's "sysctl" and "nvidia-smi").
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task_runner.h"
#include "platform/env/env.h"

namespace installer {

// Runs `program` (looked up on the search path) with `args` through the Env's program runner,
// standard input closed, and kills it when it has not ended `timeout` after its start (measured on
// the Env's clock). Gives its standard output as UTF-8 (invalid sequences replaced) with white
// space trimmed at both ends, or nothing when it could not be started, overran its time or did not
// exit with 0; its standard error is ignored. The program runs on the blocking pool; a caller that
// is cancelled stops it at once. `rt` and `env` outlive the call.
base::async::Task<std::optional<std::string>> run_with_timeout(base::async::TaskRunner& rt, platform::Env& env,
                                                               std::string program, std::vector<std::string> args,
                                                               std::chrono::nanoseconds timeout);

}  // namespace installer
