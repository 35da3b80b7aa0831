#pragma once
#include <filesystem>
#include <optional>

#include "base/fs/file_ops.h"
#include "base/result.h"
#include "platform/env/env.h"

namespace app {

// The state dir: $HOME/Library/Application Support/<bundle id> (HOME as `env` has it); none when
// HOME is unset. Neither checks nor creates the folder.
std::optional<std::filesystem::path> app_support_dir(platform::Env& env);

// The state dir is private to the user: missing parents are made as ordinary folders (0777
// before the umask), the folder itself with mode 0700; an existing folder is kept as it is. Fails
// with the system's text when a step fails or a file stands in its place.
base::Status ensure_state_dir(base::FileOps& files, const std::filesystem::path& dir);

}  // namespace app
