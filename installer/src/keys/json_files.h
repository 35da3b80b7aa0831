#pragma once
// JSON files the installer leaves for other programs: the pretty form they are written in, the
// deep merge, and merging a patch into a file that may already hold the user's own settings.
// Blocking file I/O on the calling thread; failures are message texts.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/fs/file_ops.h"
#include "base/result.h"

namespace installer {

// Two blanks of indentation per level, one member or element per line, ": " after keys, members
// in ascending byte order, {} and [] when empty, no line break at the end. Broken UTF-8 in a text
// is replaced, never thrown.
std::string pretty_json(const nlohmann::json& value);

// Objects merge member by member at every depth (a missing member counting as null); anything
// else in the patch replaces what the target held (a null stores null; nothing is deleted).
void merge_json(nlohmann::json& target, const nlohmann::json& patch);

// Who may read a merged file that this call creates. An existing file keeps its own mode.
enum class MergedFileAccess {
  shared,      // a new file 0666 and new folders 0777, before the umask
  holds_keys,  // a new file 0600 and new folders 0700: it carries provider keys
};

// Merges `patch` into the JSON object in the file at `path` (byte-order marks before it ignored,
// a missing or blank file an empty object) and replaces the file atomically in the pretty form,
// under the folder's lock, keeping its mode; a link is followed and its target replaced. A file
// that cannot be read or holds no JSON object is left untouched and fails: "read {}: {}",
// "parse {}: {}". Creating the parent folders fails with "mkdir {}: {}", writing with
// "write {}: {}".
base::Status merge_json_file(base::FileOps& ops, const std::string& path, const nlohmann::json& patch,
                             MergedFileAccess access = MergedFileAccess::shared);

}  // namespace installer
