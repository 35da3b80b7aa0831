#pragma once
// The administrator helper's client: writes a task to a file of its own and runs the installer's
// own executable on it with administrator rights (`<helper> --elevated-task <file>` through the
// administrator prompt). The helper reports no progress in this mode.
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.h"
#include "base/result.h"
#include "installer/src/elevated/task.h"
#include "installer/src/programs/program_runner.h"

namespace installer {

// The task file's name: "corvantis-task-<pid>-<sub-second nanoseconds, at least 8 digits>.json".
std::string task_file_name(platform::Env& env);

// The folder temporary files go to: TMPDIR when set, else /tmp.
std::string temp_folder(platform::Env& env);

// A new folder "<parent>/<prefix><12 random hex digits>" with mode 0700, made by this call (never
// one that stood there already), so nobody else can put or swap anything inside it.
base::Result<std::string> make_private_folder(platform::Env& env, const std::string& parent, std::string_view prefix);

// Runs `ops` as one task through the helper and waits for it. The task file (it may carry keys)
// is created exclusively with mode 0600 inside a new private folder (0700) of the temporary
// folder, and both are removed on every path. Failures: "write task: <system text>" when the file
// cannot be written (the helper is then not started), else run_as_admin's texts.
base::async::Task<base::Status> run_elevated_ops(CommandHost host, std::vector<Op> ops);

}  // namespace installer
