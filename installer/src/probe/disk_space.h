#pragma once
// The free and total space of the disk that holds (or will hold) a folder, as the installer shows it.
#include <optional>
#include <string_view>

#include "platform/env/env.h"

namespace installer {

// Decimal gigabytes (10^9 bytes) rounded to one decimal; both present or both absent.
struct DiskFigures {
  std::optional<double> free_gb;
  std::optional<double> total_gb;
  bool operator==(const DiskFigures&) const = default;
};

// The disk of `path`, or of its nearest existing ancestor when it does not exist yet: among the
// Env's disks, the one whose mount point text is the longest prefix of the canonical path text
// (compared byte by byte, not by path parts; the first of equally long ones). Both absent when no
// disk matches. Blocks on the file system (stat, the mount table); never fails.
DiskFigures disk_space_for(platform::Env& env, std::string_view path);

// round(bytes / 10^9 x 10) / 10.
double decimal_gb(std::uint64_t bytes);

}  // namespace installer
