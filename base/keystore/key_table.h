#pragma once
// The sealed key store that the app and the installer (and its administrator helper) share: a
// folder holding secret.key (32 raw bytes, the store key; base/crypto/key_file.h) and keys.json
// (provider id -> envelope; base/crypto/envelope.h). Every writer changes keys.json only while it
// holds the folder's lock: it reads what the file holds now, applies its change and replaces the
// file through keys.tmp, so a key that one program adds is never lost by the other's next write.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/durable_replace.h"
#include "base/fs/file_ops.h"
#include "base/result.h"

namespace base::keystore {

// Provider id -> envelope, in ascending byte order of the id.
using KeyTable = std::map<std::string, std::string>;

std::filesystem::path key_file_path(const std::filesystem::path& dir);    // <dir>/secret.key
std::filesystem::path table_path(const std::filesystem::path& dir);       // <dir>/keys.json
std::filesystem::path table_tmp_path(const std::filesystem::path& dir);   // <dir>/keys.tmp

// Creates the store folder: missing parents with mode 0777, the folder itself 0700 (both before
// the umask), since it holds the key. An existing folder is left as it is; a file in its place
// fails. The error is the system's text with its code.
Status make_store_dir(FileOps& ops, const std::filesystem::path& dir);

// keys.json text: a JSON object whose values are all strings, the last of repeated names winning.
// Nothing for any other text.
std::optional<KeyTable> parse_key_table(std::string_view text);

// keys.json as both programs write it: "{}" when empty, else one `  "id": "envelope"` line per
// entry in id order between the braces, no line break after the closing brace.
std::string serialize_key_table(const KeyTable& entries);

// Blocks until this process holds the store folder's lock (flock; other processes wait too).
// Released when the returned object goes away.
Result<std::unique_ptr<FileLock>> lock_store(FileOps& ops, const std::filesystem::path& dir);

// What keys.json holds now: an empty table when there is no file, nothing when the file is not a
// key table; the system's error (with its code) when it cannot be read. Files above 1 MiB are
// refused (too_large): a table of a few keys is a few hundred bytes.
Result<std::optional<KeyTable>> read_key_table(FileOps& ops, const std::filesystem::path& dir);

// Replaces keys.json with `entries` through keys.tmp (mode 0600). The caller holds lock_store. A
// failed sync of the folder after the rename is handed back, not failed.
Result<Replaced> write_key_table(FileOps& ops, const std::filesystem::path& dir, const KeyTable& entries);

}  // namespace base::keystore
