/*
 * Turns the kernel's mount table into a list of disks with their space. list_disks reads the whole
 * table, parse_mountinfo splits and filters it into mount points and types, and fs_space then asks
 * the kernel about each mount point. Nothing is cached, so each call shows the mounts of that
 * moment. nearest_existing stands apart: it finds an existing ancestor for a path not yet created.
 */
#include "platform/system/disks.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <array>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

// Mount table fields escape blank, tab, newline and backslash as a backslash and three octal
// digits.
std::string unescape_mount_field(std::string_view s) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "\040" becomes 0<<6 | 4<<3 | 0 = 32, a blank; a backslash without three octal digits after
    // it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool is_pseudo_fs(std::string_view t) {
  static constexpr std::array<std::string_view, 21> kPseudo = {
      "proc",    "sysfs",  "devpts",      "cgroup", "cgroup2",  "securityfs", "debugfs",
      "tracefs", "configfs", "fusectl",   "mqueue", "pstore",   "bpf",        "binfmt_misc",
      "autofs",  "efivarfs", "rpc_pipefs", "nsfs",  "hugetlbfs", "selinuxfs", "devtmpfs"};
  for (auto p : kPseudo) {
    if (t == p) return true;
  }
  // Desktop helpers mounted through FUSE (gvfs, portals) hold no user disk.
  return t == "fuse.gvfsd-fuse" || t == "fuse.portal";
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto fields = split_blanks(text.substr(pos, end - pos));
    pos = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    if (fields.size() < 8) continue;
    // Optional fields start at index 6 and vary in number, so the type is found from the lone "-":
    // with none of them, the dash is at 6 and the type at 7.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) continue;
    const std::string_view type = fields[dash + 1];
    if (is_pseudo_fs(type)) continue;
    out.push_back(MountEntry{unescape_mount_field(fields[4]), std::string(type)});
  }
  return out;
}

std::optional<DiskSpace> fs_space(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // statvfs counts blocks in units of f_frsize; f_bsize steps in when that is zero.
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return DiskSpace{static_cast<std::uint64_t>(st.f_blocks) * unit, static_cast<std::uint64_t>(st.f_bavail) * unit};
}

std::vector<DiskInfo> list_disks() {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<DiskInfo> out;
  for (const auto& m : parse_mountinfo(text.str())) {
    const auto space = fs_space(m.mount_point);
    if (!space) continue;
    // A later entry on the same mount point hides the earlier one, so it replaces it and takes its
    // place at the end of the list.
    std::erase_if(out, [&](const DiskInfo& d) { return d.mount_point == m.mount_point; });
    out.push_back(DiskInfo{m.mount_point, m.fs_type, space->total_bytes, space->available_bytes});
  }
  return out;
}

std::filesystem::path nearest_existing(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) p = path;
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
    const auto parent = p.parent_path();
    // For "/data/new/sub" with only "/data" present the loop climbs twice. The root is its own
    // parent and a relative path runs out into an empty one, so the climb ends either way.
    if (parent.empty() || parent == p) return p;
    p = parent;
  }
}

}  // namespace platform
