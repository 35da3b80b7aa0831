#pragma once
// The app's log: one line per event in ~/Library/Logs/<bundle id>/quellbrook.log, mirrored to
// standard error with the prefix "quellbrook: ". Callable from any thread.
#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/fs/atomic_file.h"
#include "platform/env/env.h"

namespace app {

// Opens (and at over 4 MiB first rotates) the log file under `env`'s HOME, through its file
// steps; `env` outlives the log. Never fails: without HOME or a writable folder, lines go to
// standard error only. Only the first call has an effect.
void open_log_file(platform::Env& env);

// Writes "[<unix seconds>] <message>\n" to the file (one append) and to standard error; bytes of
// the message that are not UTF-8 are written as \xNN (base::escape_invalid_utf8).
void log_line(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  log_line(fmt::format(f, std::forward<Args>(args)...));
}

// Logs a WARNING when the folder of `file` could not be synced after `file` was replaced (the new
// content is in place, the rename may not survive a power loss); nothing otherwise.
void log_unsynced_folder(const std::filesystem::path& file, const base::Replaced& replaced);

// The log file's path for a given HOME (tests and the demo read it).
std::filesystem::path log_file_path(const std::filesystem::path& home);

}  // namespace app
