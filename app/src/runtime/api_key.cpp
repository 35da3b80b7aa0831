/*
 * Loads, creates and replaces the API key, which lives in a file in the state folder and in
 * RuntimeState. At start-up load_api_key() prefers a usable stored key and otherwise mints and
 * tries to save one. rotate_api_key() always mints, and puts the new key into use only after any
 * save has succeeded.
 */
#include "app/src/runtime/api_key.h"

#include "app/src/common/log.h"
#include "app/src/common/paths.h"
#include "app/src/runtime/state_readers.h"
#include "base/fs/atomic_file.h"
#include "base/sync/thread.h"
#include "base/text/strings.h"
#include "base/text/timestamp.h"

namespace app {
namespace {

constexpr const char* kTokenFile = "runtime-token";

// Replaces the token file through the Env's file steps; the error is the first failing step's.
base::Status save_key(platform::Env& env, const std::filesystem::path& state_dir, const std::string& key) {
  (void)ensure_state_dir(env.files(), state_dir);  // a failure shows in the write's own error
  const auto path = state_dir / kTokenFile;
  auto saved = env.replace_file(path, key, base::tmp_path_for(path));
  if (!saved) return saved.failure();
  log_unsynced_folder(path, *saved);
  return base::ok_status();
}

}  // namespace

std::optional<std::string> mint_api_key(platform::Env& env) {
  std::uint8_t bytes[24];
  if (!env.random_bytes(bytes, sizeof bytes)) return std::nullopt;
  // 24 random bytes become 48 hex digits.
  return base::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

base::Result<std::string> load_api_key(platform::Env& env, const std::optional<std::filesystem::path>& state_dir) {
  if (state_dir) {
    (void)ensure_state_dir(env.files(), *state_dir);
    if (auto text = env.files().read_file(*state_dir / kTokenFile, base::kMiB); text.ok()) {
      // A file that cannot be read or holds no acceptable key is not an error: control falls
      // through to minting, and the save then replaces it.
      if (auto key = stored_api_key(*text)) return std::move(*key);
    }
  }
  auto key = mint_api_key(env);
  if (!key) {
    log_line(kRngUnavailable);
    return base::err(base::ErrCode::unsupported, kRngUnavailable);
  }
  // A failed save, or having no state folder, costs only persistence: the key is still returned
  // and works for this launch.
  if (state_dir && save_key(env, *state_dir, *key)) {
    log_line("runtime: new API key minted");
  } else {
    log_line("WARNING: runtime: API key could not be saved \xE2\x80\x94 it changes at every launch");
  }
  return *key;
}

base::Result<std::string> rotate_api_key(RuntimeState& state) {
  // Held for the whole rotation, so two rotations cannot interleave and leave one key in the file
  // and another in memory.
  std::lock_guard<std::mutex> switching(state.switch_lock);
  auto key = mint_api_key(state.env);
  if (!key) return base::err(base::ErrCode::unsupported, kRngUnavailable);
  if (state.state_dir) {
    // Saving comes first, so a failure returns with the old key still in use. Without a state
    // folder the key changes in memory only.
    if (auto saved = save_key(state.env, *state.state_dir, *key); !saved) {
      return base::err(saved.code(), "the new key could not be saved: " + saved.error());
    }
  }
  {
    // Taken only for the assignment, so code that needs this lock does not wait for the file
    // write.
    std::lock_guard<std::mutex> g(state.api_key_lock);
    state.api_key = *key;
  }
  log_line("runtime: API key rotated");
  return *key;
}

nlohmann::json token_rotation_reply(RuntimeState& state, const std::string& key) {
  // The time is read when the reply is built, not when the key was switched.
  return {{"object", "token_rotation"}, {"rotated_at", base::utc_timestamp(state.clock->wall())}, {"token", key}};
}

}  // namespace app
