/*
 * Helpers for replacing, reading and syncing files by path. Writing and reading go through the
 * shared FileOps object, with writes also taking the folder's lock, while the folder sync and
 * folder creation call the system directly and turn errno into a Status.
 */
#include "base/fs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/fs/file_ops.h"

namespace base {

std::string errno_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::filesystem::path tmp_path_for(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  if (target.has_extension()) {
    tmp.replace_extension("tmp");
  } else {
    tmp += ".tmp";
  }
  return tmp;
}

Status fsync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_err(errno);
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // Saved at once, since close() may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (rc != 0) return errno_err(e);
  return ok_status();
}

Result<Replaced> write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  return write_file_atomic(target, bytes, tmp_path_for(target));
}

Result<Replaced> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                   const std::filesystem::path& tmp) {
  // Without the folder's lock nothing is written: another writer could publish this one's side file.
  return replace_file_taking_lock(posix_file_ops(), target, bytes, tmp);
}

Status create_dirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return ok_status();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok_status();
    return errno_err(ENOTDIR);
  }
  // The root is its own parent, so the comparison ends the recursion there. For a/b/c with only a
  // present, b is made first, then c.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = create_dirs(dir.parent_path(), mode); !s) return s;
  }
  // EEXIST counts as success: another process may have made the folder since the stat() above.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return errno_err(errno);
  }
  return ok_status();
}

Result<std::string> read_file(const std::filesystem::path& path) {
  return posix_file_ops().read_file(path, std::numeric_limits<std::size_t>::max());
}

}  // namespace base
