/*
 * Opens the encrypted key store at start-up, reads keys out of it and changes them. Opening yields
 * a slot in every case, and later access goes through its with_store, which supplies the lock.
 * Envelopes stay sealed in memory and are opened on each read. A change is built on a copy,
 * written to disk and only then taken into memory.
 */
#include "app/src/keystore/key_store.h"

#include <nlohmann/json.hpp>

#include "app/src/common/providers.h"
#include "app/src/common/log.h"
#include "app/src/common/paths.h"
#include "base/crypto/envelope.h"
#include "base/crypto/key_file.h"
#include "base/fs/file_ops.h"
#include "base/keystore/key_table.h"
#include "base/text/strings.h"

namespace app {
namespace {

namespace fs = std::filesystem;
namespace ks = base::keystore;

// The store's texts for failures of its key file.
const base::crypto::KeyFileTexts kKeyFileTexts{
    .read_error = "brek_keyfile_io: ",
    .write_error = "brek_keyfile_io: ",
    .wrong_length = "brek_keyfile_corrupt",
    .rng_error = "brek_rng",
};

base::Result<KeyStore> open_store(base::FileOps& files, const std::optional<fs::path>& state_dir) {
  if (!state_dir) return base::err(base::ErrCode::not_found, "no HOME");
  // The folder comes first because the key file, which the next step may have to create, lies
  // inside it.
  if (auto s = ks::make_store_dir(files, *state_dir); !s) return base::err(s.code(), "brek_state_dir: " + s.error());

  auto key_file = base::crypto::load_or_create_key_file(ks::key_file_path(*state_dir), kKeyFileTexts);
  if (!key_file) return key_file.failure();

  KeyStore store{&files, key_file->key, {}, ks::table_path(*state_dir)};
  // A missing, unreadable or malformed table is an empty store; the next change rewrites it.
  if (auto table = ks::read_key_table(files, *state_dir); table.ok() && *table) {
    store.entries = std::move(**table);
  }
  return store;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out.append(sep);
    out.append(item);
  }
  return out;
}

}  // namespace


OpenedKeyStore open_key_store(base::FileOps& files, const std::optional<fs::path>& state_dir) {
  auto store = open_store(files, state_dir);
  OpenedKeyStore out;
  if (!store) {
    out.error = store.error();
    out.slot = std::make_shared<KeyStoreSlot>(std::nullopt, out.error);
    logf("WARNING: cloud key store unavailable ({}) — cloud lanes cannot be used until it opens", *out.error);
    return out;
  }
  // Collected before the store is moved into the slot; afterwards *store is only a moved-from
  // shell.
  const auto providers = key_store_providers(*store);
  out.slot = std::make_shared<KeyStoreSlot>(std::move(*store), std::nullopt);
  logf("cloud: key store {} · keys for: {}", state_dir ? state_dir->string() : std::string(),
       providers.empty() ? std::string("none yet") : join(providers, ", "));
  return out;
}

std::optional<std::string> key_store_get(const KeyStore& store, std::string_view id) {
  const auto it = store.entries.find(std::string(id));
  if (it == store.entries.end()) return std::nullopt;
  return base::crypto::open_envelope(store.key, it->second);
}

std::vector<std::string> key_store_providers(const KeyStore& store) {
  std::vector<std::string> ids;  // the map iterates in ascending byte order already
  for (const auto& [id, envelope] : store.entries) {
    // An envelope that does not open is left out of the list but stays in the entries, so the next
    // rewrite still carries it.
    if (base::crypto::open_envelope(store.key, envelope)) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> providers_with_keys(KeyStoreSlot& slot) {
  auto ids = slot.with_store([](KeyStore* store) {
    // A closed store gives an empty list here, while a poisoned slot gives no value at all; the
    // return below turns both into an empty list.
    return store ? key_store_providers(*store) : std::vector<std::string>{};
  });
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

base::Result<std::vector<std::string>> key_store_set(KeyStoreSlot& slot, std::string_view id,
                                                     std::string_view value) {
  using Answer = base::Result<std::vector<std::string>>;
  // Checked before the lock is taken, so an unknown id gets this answer whatever state the slot is
  // in.
  if (!find_cloud_provider(id)) return base::err(base::ErrCode::invalid, "unknown_provider: " + std::string(id));

  auto answer = slot.with_store([&](KeyStore* store) -> Answer {
    if (!store) {
      return base::err(base::ErrCode::unsupported, "key_store_unavailable: " + slot.open_error().value_or("not opened"));
    }

    // Start from what is in memory, then take what the file holds now: another writer (the
    // installer) may have added keys since the store was read, and they must survive. The folder
    // lock keeps that writer out until the merged file is in place; without it nothing is written.
    base::FileOps& files = *store->files;
    const fs::path dir = store->keys_path.parent_path();
    auto folder_lock = ks::lock_store(files, dir);
    if (!folder_lock) return base::err(folder_lock.code(), "brek_store_io: " + folder_lock.error());
    // Work happens on a copy, so each error return below leaves the entries in memory untouched.
    std::map<std::string, std::string> entries = store->entries;
    if (auto on_disk = ks::read_key_table(files, dir); on_disk.ok() && *on_disk) {
      // The file wins where both have a name. With openai:A in memory and openai:B and xai:C on
      // disk, the merge holds openai:B and xai:C. If the table cannot be read, the entries in
      // memory are the base.
      for (auto& [name, envelope] : **on_disk) entries[name] = std::move(envelope);
    }

    // Applied after the merge, so the caller's change wins over what the file holds for the same
    // id.
    const std::string_view trimmed = base::trim_unicode(value);
    if (trimmed.empty()) {
      // Erasing an id that has no entry does nothing, and the table is still rewritten.
      entries.erase(std::string(id));
    } else {
      auto sealed = base::crypto::seal_envelope(store->key, trimmed);
      if (!sealed) {
        return base::err(sealed.code(), sealed.code() == base::ErrCode::unsupported ? "brek_rng" : "brek_encrypt_failed");
      }
      entries[std::string(id)] = std::move(*sealed);
    }

    std::string text;
    // Caught here because an exception leaving this lambda would poison the slot for good; this
    // way the caller gets an ordinary error and the store stays usable.
    try {
      text = serialize_key_table(entries);
    } catch (const nlohmann::json::exception& e) {
      return base::err(base::ErrCode::invalid, std::string("brek_store_serialize: ") + e.what());
    }
    auto saved = base::replace_file(files, store->keys_path, text, ks::table_tmp_path(dir));
    if (!saved) return base::err(saved.code(), "brek_store_io: " + saved.error());
    log_unsynced_folder(store->keys_path, *saved);
    // Comes after the replacement has succeeded, so memory never runs ahead of keys.json when the
    // write fails.
    store->entries = std::move(entries);
    return key_store_providers(*store);
  });
  // No answer at all means the slot was already poisoned or something threw during this call;
  // ordinary failures arrive inside the answer with their own code.
  if (!answer) return base::err(base::ErrCode::other, "key_store_poisoned");
  return std::move(*answer);
}

}  // namespace app
