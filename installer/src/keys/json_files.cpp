/*
 * Reads a settings file into a JSON object, lays a patch over it and writes the whole back. Links
 * are resolved before locking, so writers that come through different paths to one file lock the
 * same folder. The read follows the lock, so a merge starts from what the previous holder wrote. A
 * missing file counts as an empty object, while other read or parse failures return before
 * anything is replaced.
 */
#include "installer/src/keys/json_files.h"

#include <filesystem>

#include "base/fs/atomic_file.h"
#include "base/json/reader.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

// Settings files are small; the cap only keeps a wrong path from filling memory.
constexpr std::size_t kMaxMergedFileBytes = 64u << 20;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// True for an empty text too, which lets parse_object accept a zero-byte file.
bool only_blanks(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// The object the file holds, or the reason it holds none.
base::Result<nlohmann::json> parse_object(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  // Tested after the marks are stripped, so a file holding nothing but a byte-order mark also
  // gives {}.
  if (only_blanks(text)) return nlohmann::json::object();
  base::json::Reader reader(text);
  nlohmann::json value;
  if (!reader.read_value(value) || !reader.finish()) return base::err(base::ErrCode::invalid, reader.error().describe());
  if (!value.is_object()) return base::err(base::ErrCode::invalid, "not a JSON object");
  return value;
}

}  // namespace

std::string pretty_json(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// {"a": {"x": 1}} patched with {"a": {"y": 2}} gives {"a": {"x": 1, "y": 2}}, but arrays are
// replaced whole: [1] patched with [2] gives [2].
void merge_json(nlohmann::json& target, const nlohmann::json& patch) {
  if (target.is_object() && patch.is_object()) {
    for (const auto& [key, value] : patch.items()) {
      nlohmann::json& member = target[key];  // a missing member starts as null
      merge_json(member, value);
    }
    return;
  }
  target = patch;
}

base::Status merge_json_file(base::FileOps& ops, const std::string& path, const nlohmann::json& patch,
                             MergedFileAccess access) {
  const bool private_file = access == MergedFileAccess::holds_keys;
  const fs::path given(path);
  if (given.has_parent_path()) {
    if (auto s = ops.create_dirs(given.parent_path(), private_file ? 0700 : 0777); !s) {
      return base::err(s.code(), "mkdir " + given.parent_path().string() + ": " + s.error());
    }
  }
  // A settings file kept elsewhere behind a link is changed where it lies.
  fs::path target = given;
  // When nothing exists there yet, `target` stays the given path and the file is created at that
  // place.
  if (auto real = ops.canonical(given); real.ok()) {
    target = *real;
  } else if (real.code() != base::ErrCode::not_found) {
    return base::err(real.code(), "read " + path + ": " + real.error());
  }

  // Other writers of this installer (a post-install step, the key-save job) wait here.
  auto lock = ops.lock_dir(target.parent_path());
  // `lock` lives until the function returns, so it spans the read, the merge and the replacement.
  if (!lock) return base::err(lock.code(), "write " + path + ": " + lock.error());

  nlohmann::json base = nlohmann::json::object();
  base::ReplaceMode mode;
  mode.create = private_file ? 0600 : 0666;
  auto text = ops.read_file(target, kMaxMergedFileBytes);
  if (text.ok()) {
    auto parsed = parse_object(*text);
    if (!parsed) return base::err(parsed.code(), "parse " + path + ": " + parsed.error());
    base = std::move(*parsed);
    auto info = ops.stat(target);
    if (!info) return base::err(info.code(), "read " + path + ": " + info.error());
    mode.exact = info->mode;
  } else if (text.code() != base::ErrCode::not_found) {
    return base::err(text.code(), "read " + path + ": " + text.error());
  }

  merge_json(base, patch);
  if (auto s = base::replace_file(ops, target, pretty_json(base), base::tmp_path_for(target), mode); !s) {
    return base::err(s.code(), "write " + path + ": " + s.error());
  }
  return base::ok_status();
}

}  // namespace installer
