/*
 * Wraps an open descriptor whose kind was checked with fstat, so reads, seeks and owner or mode
 * changes act on that one inode whatever its path later names. The path goes to
 * posix_file_ops().hold, while adopt judges a bare descriptor and either closes it or hands it to
 * the new object, whose destructor closes it. Reads and seeks share the descriptor's offset.
 */
#include "base/fs/held_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace base {

Result<std::unique_ptr<HeldFile>> HeldFile::open(const std::filesystem::path& path, Kind kind) {
  return posix_file_ops().hold(path, kind);
}

Result<std::unique_ptr<HeldFile>> HeldFile::adopt(int fd, Kind kind) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return errno_err(e);
  }
  const bool right = kind == kFolder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!right) {
    ::close(fd);
    if (kind == kRegular && S_ISDIR(st.st_mode)) return errno_err(EISDIR);
    return err(ErrCode::invalid, kind == kFolder ? "not a folder" : "not a regular file");
  }
  // Reads of a regular file never block anyway; the flag only kept a FIFO from holding the open.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A snapshot taken here: set_owner and set_mode leave info() as it was.
  HeldInfo info;
  info.size = static_cast<std::uint64_t>(st.st_size);
  // Drops the file type bits: 0100644 becomes 0644.
  info.mode = st.st_mode & 07777;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  return std::unique_ptr<HeldFile>(new HeldFile(fd, info));
}

HeldFile::~HeldFile() { ::close(fd_); }

Result<std::size_t> HeldFile::read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return errno_err(errno);
  }
}

Status HeldFile::seek(std::uint64_t offset) {
  // A larger offset would turn negative in the signed cast below.
  if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return errno_err(EINVAL);
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return errno_err(errno);
  return ok_status();
}

Status HeldFile::set_owner(const FileOwner& owner) {
  if (!owner.uid && !owner.gid) return ok_status();
  // An id of -1 tells fchown to leave that one unchanged.
  const uid_t uid = owner.uid ? static_cast<uid_t>(*owner.uid) : static_cast<uid_t>(-1);
  const gid_t gid = owner.gid ? static_cast<gid_t>(*owner.gid) : static_cast<gid_t>(-1);
  if (::fchown(fd_, uid, gid) != 0) return errno_err(errno);
  return ok_status();
}

Status HeldFile::set_mode(unsigned mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return errno_err(errno);
  return ok_status();
}

}  // namespace base
