#include "app/src/common/paths.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/fs/atomic_file.h"
#include "base/identity.h"

namespace app {

std::optional<std::filesystem::path> app_support_dir() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(home) / "Library" / "Application Support" / base::kAppBundleId;
}

bool ensure_state_dir(const std::filesystem::path& dir) {
  if (!base::create_dirs(dir.parent_path(), 0777)) return false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace app
