#pragma once
// Files that other programs or the next start read are replaced atomically.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/durable_replace.h"
#include "base/fs/file_ops.h"
#include "base/result.h"

namespace base {

// The side name a file is replaced through: its extension replaced by "tmp"
// (hotspot.json -> hotspot.tmp), or ".tmp" added when it has none (runtime-token.tmp).
std::filesystem::path tmp_path_for(const std::filesystem::path& target);

// replace_file_taking_lock on the machine's file system (durable_replace.h): the side file is
// `tmp`, or tmp_path_for(target).
Result<Replaced> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);
Result<Replaced> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                   const std::filesystem::path& tmp);

// fsync of a folder, so a rename or link inside it is durable.
Status fsync_dir(const std::filesystem::path& dir);

// Creates `dir` and missing parents; folders this call creates get `mode` (before umask).
Status create_dirs(const std::filesystem::path& dir, unsigned mode);

// Whole file as bytes; the error is the system's text.
Result<std::string> read_file(const std::filesystem::path& path);

// The system's text for an errno value, like "No such file or directory (os error 2)".
std::string errno_text(int err);

}  // namespace base
