#include "base/crypto/key_file.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/crypto/random.h"
#include "base/fs/atomic_file.h"
#include "base/fs/durable_replace.h"
#include "base/fs/file_ops.h"
#include "base/fs/held_file.h"

namespace base::crypto {
namespace {

Err io_failure(const std::string& text, int errnum) { return err(code_for_errno(errnum), text + errno_text(errnum)); }

// Reads an existing key file. Nothing when it does not exist. The administrator helper seals keys
// into a folder its user can write: a link is never followed, and only a regular file is read (a
// FIFO would block the open or the read forever).
Result<std::optional<KeyFile>> read_existing(FileOps& ops, const std::filesystem::path& path, const KeyFileTexts& texts) {
  auto held = ops.hold(path, HeldKind::regular);
  if (!held) {
    if (held.code() == ErrCode::not_found) return std::optional<KeyFile>();
    return err(held.code(), texts.read_error + held.error());
  }
  // One byte more than a key is enough to tell a wrong length.
  unsigned char buf[kAeadKeyBytes + 1];
  std::size_t got = 0;
  while (got < sizeof buf) {
    auto n = (*held)->read(reinterpret_cast<char*>(buf) + got, sizeof buf - got);
    if (!n) {
      OPENSSL_cleanse(buf, sizeof buf);
      return err(n.code(), texts.read_error + n.error());
    }
    if (*n == 0) break;
    got += *n;
  }
  std::optional<AeadKey> key;
  if (got == kAeadKeyBytes) key = AeadKey::from_bytes(std::string_view(reinterpret_cast<const char*>(buf), got));
  OPENSSL_cleanse(buf, sizeof buf);
  if (!key) return err(ErrCode::invalid, texts.wrong_length);
  return std::optional<KeyFile>(KeyFile{*key, false});
}


// Side files of earlier runs: this build's fixed one (removed by the replace itself) and the
// random names that earlier builds gave theirs ("secret-XXXXXX.tmp").
bool earlier_side_file(std::string_view name) {
  return name.size() == 17 && name.starts_with("secret-") && name.ends_with(".tmp");
}

// Writes a fresh key beside `path` and links it in, under the folder's lock (the app and the
// installer may create the store at the same moment). Nothing when another writer was first.
Result<std::optional<KeyFile>> create_new(FileOps& ops, const std::filesystem::path& path, const KeyFileTexts& texts) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto lock = ops.lock_dir(dir);
  if (!lock) return err(lock.code(), texts.write_error + lock.error());
  // A key that another writer put in place while this one waited is the one to use.
  if (auto there = read_existing(ops, path, texts); !there || *there) return there;
  // A kill during an earlier first save leaves its side file: gone now, never read.
  if (auto names = ops.list_dir(dir)) {
    for (const auto& name : *names) {
      if (earlier_side_file(name)) (void)ops.remove(dir / name);
    }
  }
  unsigned char key[kAeadKeyBytes];
  if (!random_bytes(key, sizeof key)) return err(ErrCode::unsupported, texts.rng_error);
  const std::string_view bytes(reinterpret_cast<const char*>(key), sizeof key);
  // link() never replaces: an existing key (of a writer that does not take the lock) stays.
  auto placed = replace_file(ops, path, bytes, tmp_path_for(path), ReplaceMode{}, Publish::keep_existing);
  std::optional<AeadKey> made;
  if (placed) made = AeadKey::from_bytes(bytes);
  OPENSSL_cleanse(key, sizeof key);
  if (!placed) {
    if (placed.code() == ErrCode::exists) return std::optional<KeyFile>();
    return err(placed.code(), texts.write_error + placed.error());
  }
  if (placed->folder_sync_error) return err(ErrCode::io, texts.write_error + *placed->folder_sync_error);
  return std::optional<KeyFile>(KeyFile{*made, true});
}

}  // namespace

Result<KeyFile> load_or_create_key_file(FileOps& ops, const std::filesystem::path& path, const KeyFileTexts& texts) {
  auto existing = read_existing(ops, path, texts);
  if (!existing) return existing.failure();
  if (*existing) return std::move(**existing);
  auto made = create_new(ops, path, texts);
  if (!made) return made.failure();
  if (*made) return std::move(**made);
  // Another writer linked its key in first: use that one.
  auto winner = read_existing(ops, path, texts);
  if (!winner) return winner.failure();
  if (*winner) return std::move(**winner);
  return io_failure(texts.write_error, ENOENT);
}

Result<KeyFile> load_or_create_key_file(const std::filesystem::path& path, const KeyFileTexts& texts) {
  return load_or_create_key_file(posix_file_ops(), path, texts);
}

}  // namespace base::crypto
