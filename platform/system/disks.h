#pragma once
// The mounted file systems of this machine and their space (/proc/self/mountinfo and statvfs).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct MountEntry {
  std::string mount_point;  // escapes ("\040" for a blank) decoded
  std::string fs_type;
  bool operator==(const MountEntry&) const = default;
};

// The entries of a mountinfo text, in order, without the pseudo file systems (proc, sysfs,
// cgroup, devpts, ...) that hold no files of a user; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// True for a file system type that holds no user files.
bool is_pseudo_fs(std::string_view fs_type);

struct DiskSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;  // what an unprivileged user may still write
  bool operator==(const DiskSpace&) const = default;
};

// One mounted file system that can hold files (pseudo file systems such as proc, sysfs or cgroup
// are left out; tmpfs and overlay count).
struct DiskInfo {
  std::string mount_point;  // as text, escapes of the mount table decoded
  std::string fs_type;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  bool operator==(const DiskInfo&) const = default;
};

// The space of the file system holding `path` (statvfs); nothing when it cannot be read.
std::optional<DiskSpace> fs_space(const std::filesystem::path& path);

// The mounted file systems of this machine with their space, in mount order; a mount point
// mounted over again is listed once, with what is mounted there now. File systems whose space
// cannot be read are left out.
std::vector<DiskInfo> list_disks();

// `path` made absolute, then shortened until it names something that exists (the root at last).
std::filesystem::path nearest_existing(const std::filesystem::path& path);

}  // namespace platform
