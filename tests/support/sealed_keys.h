#pragma once
// For tests of the key store: every key a store folder holds that opens with its own key file.
#include <filesystem>
#include <map>
#include <string>

#include "base/crypto/envelope.h"
#include "base/fs/atomic_file.h"
#include "base/keystore/key_table.h"

namespace testsupport {

inline std::map<std::string, std::string> opened_keys(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  const auto key_bytes = base::read_file(base::keystore::key_file_path(dir));
  const auto text = base::read_file(base::keystore::table_path(dir));
  if (!key_bytes || !text) return out;
  const auto key = base::crypto::AeadKey::from_bytes(*key_bytes);
  const auto table = base::keystore::parse_key_table(*text);
  if (!key || !table) return out;
  for (const auto& [id, envelope] : *table) {
    if (auto plain = base::crypto::open_envelope(*key, envelope)) out[id] = *plain;
  }
  return out;
}

}  // namespace testsupport
