#pragma once
// What the administrator helper does with a task: its operations one after another, with the
// rights the helper was started with, stopping at the first failure (nothing is rolled back).
// Synchronous: programs are started and waited for, and files written, on the calling thread
// (the helper's main thread).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "installer/src/elevated/apt_status.h"
#include "installer/src/elevated/task.h"
#include "platform/env/env.h"

namespace installer {

// Takes one progress value {"progress": number or null, "text": ...} (only apt produces them).
using ProgressSink = std::function<void(const nlohmann::json&)>;

// Where a `run` operation's program writes: in task-file mode it has the helper's own streams;
// in serve mode standard output carries the protocol, so the program gets /dev/null as input and
// standard error as its output.
enum class HelperStreams { task_file, serve };

// Performs the task's operations in order; the first failure's message, or success:
//   run   "empty command", "{program}: {system error}", "{program} exited with {code}" (-1: signal)
//   apt   "apt-get: {system error}", "apt-get exited with {code}: {last line of its output}"
//   place "mkdir {parent}: {}", "copy to {dest}: {}" (also for a source that is a link or not a
//         regular file: the helper runs as root on paths a user can swap)
//   keys  the messages of seal_keys
// The paths of place and keys are resolved without following a link anywhere on them
// (Env::no_follow_files): a link on the way fails the operation with the system's ELOOP text.
// A file they read, move or hand over must also be one the task may take (task_files.h): one name
// and owned by the user who asked (asking_user), or, for a store whose files stay the helper's, by
// the helper's own user. Otherwise the operation fails before it changes anything, with the
// reason after "copy to {dest}: " or "read {file}: ". Files they make are handed over on their
// descriptors before they are put in place; a store folder only when this operation made it.
base::Status execute_elevated_task(platform::Env& env, Task task, const ProgressSink& progress,
                                   HelperStreams streams);

// The task-file mode's sink: drops every value.
void discard_progress(const nlohmann::json& value);



}  // namespace installer
