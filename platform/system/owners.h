#pragma once
// Who owns a file, as names the system's chown command takes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/file_ops.h"

namespace platform {

// "user:group" by the names of the owning user and group of `path` (links followed); nothing
// when the path cannot be read or either id has no name.
std::optional<std::string> owner_names(const std::filesystem::path& path);

// The ids an owner text names as the system's chown command reads it: "user", "user:group",
// "user:" (the user's login group), ":group", each part a name or a number. Nothing when a name
// is unknown or the text is none of these.
std::optional<base::FileOwner> owner_ids(std::string_view owner);

// The user this process runs for (its real user id).
unsigned real_user_id();

}  // namespace platform
