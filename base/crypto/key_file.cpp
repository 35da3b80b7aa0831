#include "base/crypto/key_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/crypto/random.h"
#include "base/fs/atomic_file.h"
#include "base/fs/write_all.h"

namespace base::crypto {
namespace {

Err io_failure(const std::string& text, int errnum) { return err(code_for_errno(errnum), text + errno_text(errnum)); }

// Reads an existing key file. Nothing when it does not exist.
Result<std::optional<KeyFile>> read_existing(const std::filesystem::path& path, const KeyFileTexts& texts) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<KeyFile>();
    return io_failure(texts.read_error, errno);
  }
  // One byte more than a key is enough to tell a wrong length.
  unsigned char buf[kAeadKeyBytes + 1];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      OPENSSL_cleanse(buf, sizeof buf);
      return io_failure(texts.read_error, e);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof buf) break;
  }
  ::close(fd);
  std::optional<AeadKey> key;
  if (got == kAeadKeyBytes) key = AeadKey::from_bytes(std::string_view(reinterpret_cast<const char*>(buf), got));
  OPENSSL_cleanse(buf, sizeof buf);
  if (!key) return err(ErrCode::invalid, texts.wrong_length);
  return std::optional<KeyFile>(KeyFile{*key, false});
}


// Writes a fresh key beside `path` and links it in. Nothing when another writer was first.
Result<std::optional<KeyFile>> create_new(const std::filesystem::path& path, const KeyFileTexts& texts) {
  unsigned char key[kAeadKeyBytes];
  if (!random_bytes(key, sizeof key)) return err(ErrCode::unsupported, texts.rng_error);

  std::string tmpl = (path.parent_path() / "secret-XXXXXX.tmp").string();
  const int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    const int e = errno;
    OPENSSL_cleanse(key, sizeof key);
    return io_failure(texts.write_error, e);
  }
  const auto give_up = [&](int e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    OPENSSL_cleanse(key, sizeof key);
    return io_failure(texts.write_error, e);
  };
  if (const int e = base::write_all(fd, std::string_view(reinterpret_cast<const char*>(key), sizeof key))) {
    return give_up(e);
  }
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return give_up(errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmpl.c_str());
    OPENSSL_cleanse(key, sizeof key);
    return io_failure(texts.write_error, e);
  }
  // link() never replaces: the first complete key file to arrive stays.
  const int linked = ::link(tmpl.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(tmpl.c_str());
  if (linked != 0) {
    OPENSSL_cleanse(key, sizeof key);
    if (link_errno == EEXIST) return std::optional<KeyFile>();
    return io_failure(texts.write_error, link_errno);
  }
  KeyFile made{*AeadKey::from_bytes(std::string_view(reinterpret_cast<const char*>(key), sizeof key)), true};
  OPENSSL_cleanse(key, sizeof key);
  if (auto s = fsync_dir(path.parent_path()); !s) return err(s.code(), texts.write_error + s.error());
  return std::optional<KeyFile>(std::move(made));
}

}  // namespace

Result<KeyFile> load_or_create_key_file(const std::filesystem::path& path, const KeyFileTexts& texts) {
  auto existing = read_existing(path, texts);
  if (!existing) return existing.failure();
  if (*existing) return std::move(**existing);
  auto made = create_new(path, texts);
  if (!made) return made.failure();
  if (*made) return std::move(**made);
  // Another writer linked its key in first: use that one.
  auto winner = read_existing(path, texts);
  if (!winner) return winner.failure();
  if (*winner) return std::move(**winner);
  return io_failure(texts.write_error, ENOENT);
}

}  // namespace base::crypto
