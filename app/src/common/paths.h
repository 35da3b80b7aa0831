#pragma once
#include <filesystem>
#include <optional>

namespace app {

// The state dir: $HOME/Library/Application Support/<bundle id>; none when HOME is unset.
// Neither checks nor creates the folder.
std::optional<std::filesystem::path> app_support_dir();

// The state dir is private to the user: created (with parents) with mode 0700.
// Returns false when it could not be created.
bool ensure_state_dir(const std::filesystem::path& dir);

}  // namespace app
