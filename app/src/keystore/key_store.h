#pragma once
// The encrypted store of cloud-provider API keys: secret.key (32 raw bytes, the ChaCha20-Poly1305
// key) and keys.json (provider id -> sealed envelope) in the app's state dir. The installer
// writes the same two files; base/crypto holds the envelope and the key file, base/keystore the
// table and its folder lock, which both programs use.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/crypto/aead.h"
#include "base/fs/file_ops.h"
#include "base/keystore/key_table.h"
#include "base/result.h"

namespace app {

struct KeyStore {
  base::FileOps* files;  // the steps keys.json is read and replaced with; outlives the store
  base::crypto::AeadKey key;
  // Every member of keys.json, including envelopes that do not open (they are kept and
  // written back unchanged).
  std::map<std::string, std::string> entries;
  std::filesystem::path keys_path;
};

// The one lock around the store. Shared by the page server, every relay call and start-up.
// A failure escaping an operation while it holds the lock poisons the slot for good: from then
// on nothing reads or changes the store.
class KeyStoreSlot {
 public:
  KeyStoreSlot(std::optional<KeyStore> store, std::optional<std::string> open_error)
      : store_(std::move(store)), open_error_(std::move(open_error)) {}

  // Why opening failed; none when the store opened. Fixed from construction on.
  const std::optional<std::string>& open_error() const { return open_error_; }

  // Runs `fn(KeyStore*)` (nullptr: the store is closed) under the lock and yields its result;
  // nothing when the slot is poisoned or `fn` throws (which poisons it). Blocks while another
  // thread holds the lock (a key change holds it across its file write).
  template <class F>
  auto with_store(F&& fn) -> std::optional<std::invoke_result_t<F, KeyStore*>> {
    std::lock_guard<std::mutex> guard(mu_);
    if (poisoned_) return std::nullopt;
    try {
      return fn(store_ ? &*store_ : nullptr);
    } catch (...) {
      poisoned_ = true;
      return std::nullopt;
    }
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  std::optional<KeyStore> store_;
  const std::optional<std::string> open_error_;
};

struct OpenedKeyStore {
  std::shared_ptr<KeyStoreSlot> slot;  // always set; closed when `error` is set
  std::optional<std::string> error;    // "no HOME", "brek_keyfile_corrupt", ...
};

// Opens the store in `state_dir` (none: no home folder is known), creating the folder and
// secret.key when missing, and writes one log line. keys.json is read and replaced through
// `files`, which outlives the store. Never fails: a store that cannot open is a closed slot with
// its reason. Run once at start-up.
OpenedKeyStore open_key_store(base::FileOps& files, const std::optional<std::filesystem::path>& state_dir);

// The key stored for `id`, or nothing when there is no entry or it does not open (every failure
// is silent). The caller holds the slot's lock.
std::optional<std::string> key_store_get(const KeyStore& store, std::string_view id);

// Ids of the entries that open, ascending by byte value. The caller holds the slot's lock.
std::vector<std::string> key_store_providers(const KeyStore& store);

// key_store_providers under the slot's lock; empty when the slot is poisoned or closed.
std::vector<std::string> providers_with_keys(KeyStoreSlot& slot);

// Stores `value` (trimmed) as the key of provider `id`, or removes it when the trimmed value is
// empty, and rewrites keys.json. Entries that another program wrote into keys.json since it was
// read are kept. The in-memory entries change only once the file has been replaced. Yields the
// providers with keys afterwards, or the error text ("unknown_provider: {}",
// "key_store_poisoned", "key_store_unavailable: {}", "brek_rng", "brek_encrypt_failed",
// "brek_store_serialize: {}", "brek_store_io: {}") with its code. On any error keys.json and the
// entries in memory are as they were. Holds the lock for the whole call, and the folder's lock
// (other programs' writers wait) while it reads, merges and replaces keys.json.
base::Result<std::vector<std::string>> key_store_set(KeyStoreSlot& slot, std::string_view id,
                                                     std::string_view value);

// keys.json's reader and writer, shared with the installer.
using base::keystore::parse_key_table;
using base::keystore::serialize_key_table;

}  // namespace app
