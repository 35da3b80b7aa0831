#pragma once
// The key store's 32-byte key file (secret.key), shared by the app and the installer.
#include <filesystem>
#include <optional>
#include <string>

#include "base/crypto/aead.h"

namespace base::crypto {

struct KeyFileResult {
  enum class Error { none, rng, io, wrong_length };
  std::optional<AeadKey> key;  // set when error == none
  Error error = Error::none;
  std::string detail;          // the system's error text for Error::io
  int error_number = 0;        // and its errno value
  bool created = false;        // this call made the file
  bool unreadable = false;     // Error::io: the file is there but could not be read
};

// Reads the key at `path`; when the file is missing, makes one from 32 fresh random bytes.
// A new key is written to a private temporary file (mode 0600) beside `path`, fsync'ed, and
// linked into place exclusively, then the folder is fsync'ed: a crash or a failed write never
// leaves a short or empty key, and an existing key is never replaced (a creator that loses the
// race reads the winner's key). A file of another length than 32 is Error::wrong_length.
// The folder must exist.
KeyFileResult load_or_create_key_file(const std::filesystem::path& path);

}  // namespace base::crypto
