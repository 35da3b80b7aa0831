#pragma once
// Files that code running as root opens on paths inside folders a user can write: opened without
// following a link (O_NOFOLLOW) and without blocking on a FIFO, checked and changed through the
// descriptor (fstat, fchown, fchmod), so a path swapped between the check and the act changes
// nothing else. Links and anything but the kind asked for are refused.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/fs/file_ops.h"
#include "base/result.h"

namespace base {

struct HeldInfo {
  std::uint64_t size = 0;
  unsigned mode = 0;  // permission bits
  unsigned uid = 0;
  unsigned gid = 0;
  std::uint64_t links = 0;  // names the file has: more than one for a hard link
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool same_file(const HeldInfo& o) const { return device == o.device && inode == o.inode; }
};

// A regular file (or, with kFolder, a folder) held open for reading. Closed when destroyed.
// FileOps::hold makes them (no_follow_file_ops() without a link anywhere on the path).
class HeldFile : public ReadableFile {
 public:
  using Kind = HeldKind;
  static constexpr HeldKind kRegular = HeldKind::regular;
  static constexpr HeldKind kFolder = HeldKind::folder;
  // posix_file_ops().hold: fails with the system's text for a missing file, for a link ("Too many
  // levels of symbolic links (os error 40)") and for a folder asked as a file ("Is a directory
  // (os error 21)"), and with invalid "not a regular file" / "not a folder" for the rest.
  static Result<std::unique_ptr<HeldFile>> open(const std::filesystem::path& path, Kind kind = kRegular);
  // Takes over `fd`, opened O_NONBLOCK, when it is of the kind asked (see open); closes it otherwise.
  static Result<std::unique_ptr<HeldFile>> adopt(int fd, Kind kind);
  ~HeldFile() override;

  const HeldInfo& info() const { return info_; }
  Result<std::size_t> read(char* buf, std::size_t n) override;
  Status seek(std::uint64_t offset) override;
  Status set_owner(const FileOwner& owner);
  Status set_mode(unsigned mode);

 private:
  HeldFile(int fd, HeldInfo info) : fd_(fd), info_(info) {}
  int fd_;
  HeldInfo info_;
};

}  // namespace base
