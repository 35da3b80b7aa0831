#pragma once
// The installer's writer of the app's sealed key store (secret.key and keys.json in one folder,
// the format both programs share in base/keystore). The key-save job calls it for the app's
// store, the administrator helper for a store that needs administrator rights.
#include <cstddef>
#include <map>
#include <string>

#include "base/fs/file_ops.h"
#include "base/result.h"

namespace installer {

// Seals every key of `keys` (provider id -> key text) into the store in `dir` under a fresh
// nonce, keeping the entries of other providers, and answers how many keys it sealed. Creates
// the folder (0700, parents 0777) and a missing secret.key; an existing key file is never
// replaced. Holds the folder's lock from reading keys.json to replacing it, so the app writing the
// same store at the same moment loses nothing. Blocking.
// Failures, with nothing of keys.json changed: "mkdir {}: {}", "{} is not a 32-byte key",
// "read {}: {}" (a key file or table that cannot be read, or a table that is not one: its keys
// are never dropped), "rng failure", "encrypt failed", "write {}: {}". System errors end in
// "(os error N)".
base::Result<std::size_t> seal_keys(base::FileOps& ops, const std::string& dir,
                                    const std::map<std::string, std::string>& keys);

}  // namespace installer
