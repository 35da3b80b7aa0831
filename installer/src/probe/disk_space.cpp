/*
 * Finds the disk of a folder by walking up to a path that exists, making it canonical and matching
 * its text against the mount points.
 */
#include "installer/src/probe/disk_space.h"

#include <cmath>
#include <filesystem>
#include <string>

#include "base/text/utf8.h"

namespace installer {

double decimal_gb(std::uint64_t bytes) { return std::round(static_cast<double>(bytes) / 1e9 * 10.0) / 10.0; }

DiskFigures disk_space_for(platform::Env& env, std::string_view path) {
  std::filesystem::path p{std::string(path)};
  while (!env.files().stat(p).ok()) {
    const auto parent = p.parent_path();
    // The root is its own parent, and a relative path ends in an empty one; without this test the
    // loop might not end.
    if (parent.empty() || parent == p) break;
    p = parent;
  }
  if (auto canonical = env.files().canonical(p)) p = std::move(*canonical);

  std::string text = base::utf8_lossy(p.string());
  // Another system's verbatim-path prefix; never part of a mount point.
  for (std::size_t at; (at = text.find("\\\\?\\")) != std::string::npos;) text.erase(at, 4);

  const std::vector<platform::DiskInfo> disks = env.disks();
  const platform::DiskInfo* best = nullptr;
  for (const auto& d : disks) {
    // With / and /home mounted, /home/a matches both and the longer /home wins.
    if (text.starts_with(d.mount_point) && (!best || d.mount_point.size() > best->mount_point.size())) best = &d;
  }
  if (!best) return {};
  return DiskFigures{decimal_gb(best->available_bytes), decimal_gb(best->total_bytes)};
}

}  // namespace installer
