#pragma once
// The key store's 32-byte key file (secret.key), shared by the app and the installer.
#include <filesystem>
#include <string>

#include "base/crypto/aead.h"
#include "base/fs/file_ops.h"
#include "base/result.h"

namespace base::crypto {

struct KeyFile {
  AeadKey key;
  bool created = false;  // this call made the file
};

// The texts a program gives each failure of load_or_create_key_file. The two io texts are put
// before the system's error text ("No such file or directory (os error 2)").
struct KeyFileTexts {
  std::string read_error;    // the file is there but could not be read
  std::string write_error;   // a new file could not be made
  std::string wrong_length;  // the file is not 32 bytes long
  std::string rng_error;     // the random source failed
};

// Reads the key at `path`; when the file is missing, makes one from 32 fresh random bytes.
// A new key is made under the folder's lock by the durable replace (base/fs/durable_replace.h)
// in its keep-existing form: written to the private side file secret.tmp (mode 0600), synced,
// linked into place, the folder synced. A crash or a failed write never leaves a short or empty
// key, an existing key is never replaced (a creator that loses the race reads the winner's key),
// and the side files that a kill left behind are removed by the next creation. The folder must
// exist.
// Failures carry `texts` and a code: invalid for a file of another length than 32, unsupported
// when the random source fails, the errno's code (not_found, permission, ...) when reading or
// writing fails.
// Every file step goes through `ops` (the administrator helper passes base::no_follow_file_ops(),
// so no link anywhere on the path is followed); the form without it uses the machine's.
Result<KeyFile> load_or_create_key_file(FileOps& ops, const std::filesystem::path& path, const KeyFileTexts& texts);
Result<KeyFile> load_or_create_key_file(const std::filesystem::path& path, const KeyFileTexts& texts);

}  // namespace base::crypto
