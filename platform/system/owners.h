#pragma once
// Who owns a file, as names the system's chown command takes.
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// "user:group" by the names of the owning user and group of `path` (links followed); nothing
// when the path cannot be read or either id has no name.
std::optional<std::string> owner_names(const std::filesystem::path& path);

}  // namespace platform
