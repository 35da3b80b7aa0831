#pragma once
// The one durable replace: files that other programs, a later run or a later step read are put in
// place through a side file in the same folder, so a reader (or a run after a crash) sees the old
// file or the new one, never a mix: the side file is created exclusively (never through a link,
// a stale one removed first), filled, synced and closed, renamed over the target (or linked, when
// an existing file must never be replaced), and the folder synced.
//
// A failure before the rename removes the side file and leaves the target as it was; once the
// rename is done the new content is what every reader sees, so a failed sync of the folder after
// it is handed back in Replaced (for the caller to log), not failed. The caller holds the folder's
// lock (FileOps::lock_dir) when other writers may race, or calls the _taking_lock form.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/file_ops.h"
#include "base/result.h"

namespace base {

// The permission bits of a replaced file.
struct ReplaceMode {
  unsigned create = 0600;         // the side file's mode, before the umask
  std::optional<unsigned> exact;  // set exactly before the rename (a file's own bits kept)
};

enum class Publish {
  replace,        // rename over whatever stands at the target
  keep_existing,  // link into place; fails with ErrCode::exists when the target is there
};

// A replacement that took place; see above.
struct Replaced {
  std::optional<std::string> folder_sync_error;
};

// Writes the new content into the open side file (streamed copies, downloads out of a payload).
// It may also set the side file's mode or owner; its failure abandons the replacement.
using FillFile = std::function<Status(WritableFile&)>;

Result<Replaced> replace_file(FileOps& ops, const std::filesystem::path& target, const FillFile& fill,
                              const std::filesystem::path& side, const ReplaceMode& mode = {},
                              Publish publish = Publish::replace);
Result<Replaced> replace_file(FileOps& ops, const std::filesystem::path& target, std::string_view bytes,
                              const std::filesystem::path& side, const ReplaceMode& mode = {},
                              Publish publish = Publish::replace);

// replace_file under the folder's lock, taken here; fails when the lock cannot be taken.
Result<Replaced> replace_file_taking_lock(FileOps& ops, const std::filesystem::path& target, std::string_view bytes,
                                          const std::filesystem::path& side);

// The last steps of a replacement for a side file that was filled elsewhere over time (a
// download's .part): synced, renamed over `target`, the folder synced. A failure before the
// rename leaves both files as they were.
Result<Replaced> publish_file(FileOps& ops, const std::filesystem::path& side, const std::filesystem::path& target);

}  // namespace base
