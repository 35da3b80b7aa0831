/*
 * Replaces a file by way of a side file, so that the target name gets its new contents in one
 * step. The side file is created, filled, synced and closed, then renamed or linked to the target,
 * and last the folder is synced. The basic replace takes no lock itself; the locking form holds
 * the folder's lock around the whole sequence.
 */
#include "base/fs/durable_replace.h"

namespace base {
namespace {

std::filesystem::path folder_of(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// Puts the synced, closed side file in place and syncs the folder.
Result<Replaced> put_in_place(FileOps& ops, const std::filesystem::path& side, const std::filesystem::path& target,
                              Publish publish) {
  if (publish == Publish::keep_existing) {
    // A link fails when the target exists, which is what keeps the existing file. The side name is
    // dropped either way.
    const Status linked = ops.link(side, target);
    (void)ops.remove(side);
    if (!linked) return linked.failure();
  } else if (auto s = ops.rename(side, target); !s) {
    return s.failure();
  }
  Replaced replaced;
  // The target is already in place here, so a failed folder sync is reported inside the successful
  // result and not as a failure.
  if (auto s = ops.sync_dir(folder_of(target)); !s) replaced.folder_sync_error = s.error();
  return replaced;
}

}  // namespace

Result<Replaced> replace_file(FileOps& ops, const std::filesystem::path& target, const FillFile& fill,
                              const std::filesystem::path& side, const ReplaceMode& mode, Publish publish) {
  // A side file left by a crash (or planted as a link) is removed, never followed.
  if (auto s = ops.remove(side); !s && s.code() != ErrCode::not_found) return s.failure();
  auto file = ops.create_exclusive(side, mode.create);
  if (!file) return file.failure();
  const auto abandon = [&](const Status& failed) {
    (void)(*file)->close();
    (void)ops.remove(side);
    return failed.failure();
  };
  // Set before filling, so no contents are written under the creation mode.
  if (mode.exact) {
    if (auto s = (*file)->set_mode(*mode.exact); !s) return abandon(s);
  }
  if (auto s = fill(**file); !s) return abandon(s);
  // The data must be synced before the rename or link; otherwise a crash could leave the target
  // name on incomplete contents.
  if (auto s = (*file)->sync(); !s) return abandon(s);
  if (auto s = (*file)->close(); !s) return abandon(s);
  auto placed = put_in_place(ops, side, target, publish);
  if (!placed) (void)ops.remove(side);
  return placed;
}

Result<Replaced> replace_file(FileOps& ops, const std::filesystem::path& target, std::string_view bytes,
                              const std::filesystem::path& side, const ReplaceMode& mode, Publish publish) {
  const FillFile write = [bytes](WritableFile& f) { return f.append(bytes); };
  return replace_file(ops, target, write, side, mode, publish);
}

Result<Replaced> replace_file_taking_lock(FileOps& ops, const std::filesystem::path& target, std::string_view bytes,
                                          const std::filesystem::path& side) {
  // The lock lives in this local, so it is held until the replace has returned.
  auto lock = ops.lock_dir(folder_of(target));
  if (!lock) return lock.failure();
  return replace_file(ops, target, bytes, side);
}

// Publishes a side file that is already written, opening it only to sync it. Unlike replace_file
// it leaves the side file there on failure, and it takes no lock.
Result<Replaced> publish_file(FileOps& ops, const std::filesystem::path& side, const std::filesystem::path& target) {
  auto file = ops.open_writable(side, WriteMode::existing, 0600);
  if (!file) return file.failure();
  if (auto s = (*file)->sync(); !s) return s.failure();
  if (auto s = (*file)->close(); !s) return s.failure();
  return put_in_place(ops, side, target, Publish::replace);
}

}  // namespace base
