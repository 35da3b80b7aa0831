/*
 * Loads keys.json into a map and writes it back, with disk access going through the caller's
 * FileOps. An update calls lock_store, read_key_table and write_key_table in that order, keeping
 * the returned lock object alive until the write is done. Parsing and serializing work on text
 * alone.
 */
#include "base/keystore/key_table.h"

#include "base/fs/durable_replace.h"

#include <nlohmann/json.hpp>

namespace base::keystore {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxTableBytes = 1 << 20;

}  // namespace

fs::path key_file_path(const fs::path& dir) { return dir / "secret.key"; }
fs::path table_path(const fs::path& dir) { return dir / "keys.json"; }
fs::path table_tmp_path(const fs::path& dir) { return dir / "keys.tmp"; }

Status make_store_dir(FileOps& ops, const fs::path& dir) {
  // A failed stat, whatever its cause, falls through to creation, whose own error is then
  // returned.
  if (auto info = ops.stat(dir); info.ok()) {
    if (info->kind == FileInfo::Kind::directory) return ok_status();
    return errno_err(ENOTDIR);
  }
  // A bare relative name such as "store" has an empty parent, and a root is its own parent;
  // neither leaves a parent to create.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = ops.create_dirs(dir.parent_path(), 0777); !s) return s;
  }
  // A writer that made the folder meanwhile is fine: create_dirs accepts an existing folder.
  return ops.create_dirs(dir, 0700);
}

std::optional<KeyTable> parse_key_table(std::string_view text) {
  const auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text yields a discarded value, which is no object and so ends
  // here too.
  if (!doc.is_object()) return std::nullopt;
  KeyTable table;
  for (const auto& [name, value] : doc.items()) {
    if (!value.is_string()) return std::nullopt;
    table[name] = value.get<std::string>();
  }
  return table;
}

std::string serialize_key_table(const KeyTable& entries) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [id, envelope] : entries) doc[id] = envelope;
  // Ids from outside may hold broken UTF-8: replaced, never thrown.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::unique_ptr<FileLock>> lock_store(FileOps& ops, const fs::path& dir) { return ops.lock_dir(dir); }

Result<std::optional<KeyTable>> read_key_table(FileOps& ops, const fs::path& dir) {
  auto text = ops.read_file(table_path(dir), kMaxTableBytes);
  if (!text) {
    if (text.code() == ErrCode::not_found) return std::optional<KeyTable>(KeyTable{});
    return text.failure();
  }
  // Text that is no key table gives a successful Result holding nullopt, distinct from both a read
  // error and an empty table.
  return parse_key_table(*text);
}

Result<Replaced> write_key_table(FileOps& ops, const fs::path& dir, const KeyTable& entries) {
  return replace_file(ops, table_path(dir), serialize_key_table(entries), table_tmp_path(dir));
}

}  // namespace base::keystore
