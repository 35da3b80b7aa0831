/*
 * Measures how close the process is to its open-file limit by counting the entries of
 * /proc/self/fd against the soft RLIMIT_NOFILE.
 */
#include "platform/system/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

std::optional<DescriptorUse> descriptor_use() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return std::nullopt;
  DescriptorUse use;
  use.limit = r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : r.rlim_cur;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir && errno == EMFILE) {
    use.open = use.limit;  // not one left to look with
    return use;
  }
  if (!dir) return std::nullopt;
  while (const dirent* e = ::readdir(dir)) {
    // Descriptor entries are named by plain numbers, so the dot test drops only "." and "..".
    if (e->d_name[0] != '.') ++use.open;
  }
  ::closedir(dir);
  if (use.open > 0) --use.open;  // the listing's own
  return use;
}

}  // namespace platform
