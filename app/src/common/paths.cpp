/*
 * Builds the state folder's path from HOME and creates the folder in two steps, because the
 * private mode is meant for the last folder and not for its parents.
 */
#include "app/src/common/paths.h"

#include "base/identity.h"

namespace app {

std::optional<std::filesystem::path> app_support_dir(platform::Env& env) {
  const auto home = env.env_var("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / "Library" / "Application Support" / base::kAppBundleId;
}

base::Status ensure_state_dir(base::FileOps& files, const std::filesystem::path& dir) {
  if (auto s = files.create_dirs(dir.parent_path(), 0777); !s) return s;
  return files.create_dirs(dir, 0700);
}

}  // namespace app
