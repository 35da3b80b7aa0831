#pragma once
// The file steps of one place or keys operation of the administrator helper. The helper runs as
// root on paths in folders a user can write, where that user can put a hard link to anybody's file
// (root's included) in the place of a file of its own: every file an operation reads, moves,
// copies or hands over is held without following a link and checked on that descriptor first,
// and a file the operation makes is handed over on its own descriptor before it is put in place.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/fs/file_ops.h"
#include "base/fs/held_file.h"
#include "base/result.h"
#include "platform/env/env.h"

namespace installer {

// Whose files an operation may take.
struct TaskUser {
  unsigned uid = 0;                  // the user the task is for
  std::optional<unsigned> also_uid;  // another owner whose files may be taken as well
};

// The user who asked for the helper: the one the administrator prompt ran it for (PKEXEC_UID,
// else SUDO_UID), else the one it runs as.
unsigned asking_user(platform::Env& env);

// Success when the regular file `path`, held as `info`, may be taken for `user`: it has one name
// and belongs to them. Otherwise a permission failure that names the path and why:
//   "{path} is a file with {n} names (a hard link)"
//   "{path} is owned by user {uid}, not by the user the task is for ({uid})"
base::Status check_taken(const std::filesystem::path& path, const base::HeldInfo& info, const TaskUser& user);

// The file steps one operation goes through, over `target` (the no-follow steps):
// - hold (of a regular file), read_file, read_range and open_readable take only a file that
//   check_taken accepts, and read it from the descriptor that was checked;
// - create_exclusive hands the new file to `hand_to` (when given) on its descriptor as it is
//   closed, which is before the durable replace renames or links it into place. Failures to
//   change the owner are passed over (tidying).
// Every other step, and the hold of a folder, goes to `target` as it is.
class TaskFiles final : public base::ForwardingFileOps {
 public:
  TaskFiles(base::FileOps& target, TaskUser user, std::optional<base::FileOwner> hand_to)
      : ForwardingFileOps(target), user_(user), hand_to_(std::move(hand_to)) {}

  base::Result<std::unique_ptr<base::HeldFile>> hold(const std::filesystem::path& path, base::HeldKind kind) override;
  base::Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) override;
  base::Result<std::string> read_range(const std::filesystem::path& path, std::uint64_t offset,
                                       std::size_t len) override;
  base::Result<std::unique_ptr<base::ReadableFile>> open_readable(const std::filesystem::path& path) override;
  base::Result<std::unique_ptr<base::WritableFile>> create_exclusive(const std::filesystem::path& path,
                                                                     unsigned mode) override;

 private:
  TaskUser user_;
  std::optional<base::FileOwner> hand_to_;
};

}  // namespace installer
