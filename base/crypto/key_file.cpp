#include "base/crypto/key_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/crypto/random.h"
#include "base/fs/atomic_file.h"

namespace base::crypto {
namespace {

using Error = KeyFileResult::Error;

KeyFileResult fail(Error e, int errnum = 0) {
  KeyFileResult r;
  r.error = e;
  if (errnum != 0) r.detail = errno_text(errnum);
  r.error_number = errnum;
  return r;
}

// Reads an existing key file. Nothing when it does not exist.
std::optional<KeyFileResult> read_existing(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    auto r = fail(Error::io, errno);
    r.unreadable = true;
    return r;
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
      auto r = fail(Error::io, e);
      r.unreadable = true;
      return r;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof buf) break;
  }
  ::close(fd);
  KeyFileResult r;
  if (got != kAeadKeyBytes) {
    r.error = Error::wrong_length;
  } else {
    r.key = AeadKey::from_bytes(std::string_view(reinterpret_cast<const char*>(buf), kAeadKeyBytes));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return r;
}

bool write_all(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Writes a fresh key beside `path` and links it in. Nothing when another writer was first.
std::optional<KeyFileResult> create_new(const std::filesystem::path& path) {
  unsigned char key[kAeadKeyBytes];
  if (!random_bytes(key, sizeof key)) return fail(Error::rng);

  std::string tmpl = (path.parent_path() / "secret-XXXXXX.tmp").string();
  const int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    const int e = errno;
    OPENSSL_cleanse(key, sizeof key);
    return fail(Error::io, e);
  }
  const auto give_up = [&](int e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    OPENSSL_cleanse(key, sizeof key);
    return fail(Error::io, e);
  };
  if (!write_all(fd, key, sizeof key)) return give_up(errno);
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return give_up(errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmpl.c_str());
    OPENSSL_cleanse(key, sizeof key);
    return fail(Error::io, e);
  }
  // link() never replaces: the first complete key file to arrive stays.
  const int linked = ::link(tmpl.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(tmpl.c_str());
  if (linked != 0) {
    OPENSSL_cleanse(key, sizeof key);
    if (link_errno == EEXIST) return std::nullopt;
    return fail(Error::io, link_errno);
  }
  KeyFileResult r;
  r.key = AeadKey::from_bytes(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
  r.created = true;
  OPENSSL_cleanse(key, sizeof key);
  if (auto s = fsync_dir(path.parent_path()); !s) {
    auto failed = fail(Error::io);
    failed.detail = s.error();
    failed.error_number = EIO;
    return failed;
  }
  return r;
}

}  // namespace

KeyFileResult load_or_create_key_file(const std::filesystem::path& path) {
  if (auto existing = read_existing(path)) return std::move(*existing);
  if (auto made = create_new(path)) return std::move(*made);
  // Another writer linked its key in first: use that one.
  if (auto existing = read_existing(path)) return std::move(*existing);
  return fail(Error::io, ENOENT);
}

}  // namespace base::crypto
