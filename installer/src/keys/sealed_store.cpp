#include "installer/src/keys/sealed_store.h"

#include "base/crypto/envelope.h"
#include "base/crypto/key_file.h"
#include "base/keystore/key_table.h"

namespace installer {
namespace {

namespace ks = base::keystore;
using KeyFileError = base::crypto::KeyFileResult::Error;

}  // namespace

base::Result<std::size_t> seal_keys(base::FileOps& ops, const std::string& dir,
                                    const std::map<std::string, std::string>& keys) {
  if (auto s = ks::make_store_dir(ops, dir); !s) return base::err(s.code(), "mkdir " + dir + ": " + s.error());

  const std::string key_path = ks::key_file_path(dir).string();
  auto key_file = base::crypto::load_or_create_key_file(key_path);
  switch (key_file.error) {
    case KeyFileError::none:
      break;
    case KeyFileError::wrong_length:
      return base::err(base::ErrCode::invalid, key_path + " is not a 32-byte key");
    case KeyFileError::rng:
      return base::err("rng failure");
    case KeyFileError::io:
      return base::err(base::code_for_errno(key_file.error_number),
                       (key_file.unreadable ? "read " : "write ") + key_path + ": " + key_file.detail);
  }

  const std::string table = ks::table_path(dir).string();
  auto lock = ks::lock_store(ops, dir);
  if (!lock) return base::err(lock.code(), "write " + table + ": " + lock.error());
  auto entries = ks::read_key_table(ops, dir);
  if (!entries) return base::err(entries.code(), "read " + table + ": " + entries.error());
  // Starting from an empty table would drop every key the file held.
  if (!*entries) return base::err(base::ErrCode::invalid, "read " + table + ": not a table of sealed keys; left as it is");

  ks::KeyTable updated = std::move(**entries);
  for (const auto& [provider, key] : keys) {
    auto sealed = base::crypto::seal_envelope(*key_file.key, key);
    if (sealed.error == base::crypto::SealError::rng) return base::err("rng failure");
    if (!sealed.ok()) return base::err("encrypt failed");
    updated[provider] = std::move(sealed.text);
  }
  if (auto s = ks::write_key_table(ops, dir, updated); !s) return base::err(s.code(), "write " + table + ": " + s.error());
  return keys.size();
}

}  // namespace installer
