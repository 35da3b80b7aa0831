#pragma once
// Files that other programs or the next start read are replaced atomically.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/file_ops.h"
#include "base/result.h"

namespace base {

// The side name a file is replaced through: its extension replaced by "tmp"
// (hotspot.json -> hotspot.tmp), or ".tmp" added when it has none (runtime-token.tmp).
std::filesystem::path tmp_path_for(const std::filesystem::path& target);

// Writes `bytes` to `target` so that a reader sees the old or the new content, never a mix:
// a stale side file is removed, the side file is created exclusively (O_EXCL|O_NOFOLLOW) with
// mode 0600, written, fsync'ed, renamed over the target, and the folder fsync'ed. The whole
// replacement holds an exclusive flock on the folder, so writers in other processes that use this
// function never publish each other's half-written side file.
// The error is the system's text for the first failing step up to the rename; the target then
// still holds its old content. A folder sync that fails after the rename is in Replaced.
Result<Replaced> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);
Result<Replaced> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                   const std::filesystem::path& tmp);

// An exclusive advisory lock (flock) on a folder, held for the object's lifetime: writers of
// the same folder in any process serialise on it. Not re-entrant.
class DirLock {
 public:
  explicit DirLock(const std::filesystem::path& dir);
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_;
};

// write_file_atomic for a caller that already holds the DirLock of the target's folder (to read,
// merge and replace a file as one step).
Result<Replaced> replace_file_locked(const std::filesystem::path& target, std::string_view bytes,
                                     const std::filesystem::path& tmp);

// fsync of a folder, so a rename or link inside it is durable.
Status fsync_dir(const std::filesystem::path& dir);

// Creates `dir` and missing parents; folders this call creates get `mode` (before umask).
Status create_dirs(const std::filesystem::path& dir, unsigned mode);

// Whole file as bytes; the error is the system's text.
Result<std::string> read_file(const std::filesystem::path& path);

// The system's text for an errno value, like "No such file or directory (os error 2)".
std::string errno_text(int err);

}  // namespace base
