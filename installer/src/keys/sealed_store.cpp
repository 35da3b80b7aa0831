/*
 * Merges newly sealed keys into the stored table: folder, key file, lock, read, seal in memory,
 * write. A failing step ends the call at once. The table is written only after every key has been
 * sealed, so a failure on the third key of five leaves keys.json as it was. The lock object lives
 * until the function returns, which is what covers the write.
 */
#include "installer/src/keys/sealed_store.h"

#include "base/crypto/envelope.h"
#include "base/crypto/key_file.h"
#include "base/keystore/key_table.h"

namespace installer {
namespace ks = base::keystore;

base::Result<std::size_t> seal_keys(base::FileOps& ops, const std::string& dir,
                                    const std::map<std::string, std::string>& keys) {
  if (auto s = ks::make_store_dir(ops, dir); !s) return base::err(s.code(), "mkdir " + dir + ": " + s.error());

  const std::string key_path = ks::key_file_path(dir).string();
  const base::crypto::KeyFileTexts texts{
      .read_error = "read " + key_path + ": ",
      .write_error = "write " + key_path + ": ",
      .wrong_length = key_path + " is not a 32-byte key",
      .rng_error = "rng failure",
  };
  auto key_file = base::crypto::load_or_create_key_file(ops, key_path, texts);
  if (!key_file) return key_file.failure();

  const std::string table = ks::table_path(dir).string();
  auto lock = ks::lock_store(ops, dir);
  if (!lock) return base::err(lock.code(), "write " + table + ": " + lock.error());
  auto entries = ks::read_key_table(ops, dir);
  if (!entries) return base::err(entries.code(), "read " + table + ": " + entries.error());
  // Starting from an empty table would drop every key the file held.
  if (!*entries) return base::err(base::ErrCode::invalid, "read " + table + ": not a table of sealed keys; left as it is");

  ks::KeyTable updated = std::move(**entries);
  // With providers a and b stored and b and c given, the table ends as a, b and c, b's old entry
  // is replaced, and the answer is 2. An empty map still writes the table back and answers 0.
  for (const auto& [provider, key] : keys) {
    auto sealed = base::crypto::seal_envelope(key_file->key, key);
    if (!sealed) return base::err(sealed.code(), sealed.code() == base::ErrCode::unsupported ? "rng failure" : "encrypt failed");
    updated[provider] = std::move(*sealed);
  }
  if (auto s = ks::write_key_table(ops, dir, updated); !s) return base::err(s.code(), "write " + table + ": " + s.error());
  return keys.size();
}

}  // namespace installer
