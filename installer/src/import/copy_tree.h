#pragma once
// Copying a file or a whole folder tree to a new place, for the skill and agent import. Plain
// blocking file work on the calling thread, through `files`.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/fs/file_ops.h"
#include "base/result.h"

namespace installer {

// Copies `source` to `dest` and answers the number of regular files copied. A regular file
// (links followed) is copied to `dest` itself; a folder is walked depth first (links inside it are
// neither followed nor copied, nor are sockets and devices), recreating its folders under `dest`
// and overwriting files of the same name, contents and permission bits. Other files already in
// `dest` stay. A destination inside the source (or the source itself) is refused before anything
// is copied. The first failure ends the copy, what was copied stays: "mkdir: {}", "copy file: {}"
// (single file), "walk: {}", "mkdir {}: {}", "copy {}: {}" (tree).
base::Result<std::uint64_t> copy_tree(base::FileOps& files, const std::string& source, const std::string& dest);

// The regular file `from` (links followed) copied over `to`: its contents and permission bits.
// `to` is created or emptied, never written through a link. The failing step's error, bare.
base::Status copy_file_contents(base::FileOps& files, const std::filesystem::path& from,
                                const std::filesystem::path& to);

}  // namespace installer
