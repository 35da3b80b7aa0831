#pragma once
// Saving the user's API keys where the installed software looks for them: the app's sealed key
// store and, when the user agrees to share them, Claude Code's settings.json and opencode's
// opencode.json, as the manifest's key stores say. Keys saved before they can be written wait in
// the engine's pending-keys slot for the next key-save job (core-ready, all-done or the launch).
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/task.h"
#include "installer/src/engine/engine.h"

namespace installer {

// The answer of store_keys: whether the keys wait for a later job, the job's result lines, why
// the app's key store was not written when the job could not seal them there, and the providers
// whose keys wait (those of earlier saves too).
struct KeySaveResult {
  bool deferred = false;
  std::vector<std::string> log;
  std::optional<std::string> error;
  std::vector<std::string> waiting;
  bool operator==(const KeySaveResult&) const = default;
};
// {"deferred", "error", "log", "waiting"}
nlohmann::json key_save_result_json(const KeySaveResult& result);

// The pairs whose provider id and key are both non-empty once trimmed, trimmed, in input order.
std::vector<std::pair<std::string, std::string>> clean_key_list(
    const std::vector<std::pair<std::string, std::string>>& keys);

// Whether the installed app is there: an entry of the manifest's Launch.macos list exists on disk.
bool installed_app_present(Engine& engine);

// What a failed seal says: "Couldn't seal the OpenAI key: {why}", the keys named by the labels the
// manifest gives their providers ("the OpenAI and xAI keys" for two).
std::string seal_failure_text(const Manifest& manifest, const KeySeal& seal);

// The page's key fields as typed, kept in the engine's memory for a page that reloads: each field
// named is held (a blank one let go), the others stay as they were; and what it gets back.
void hold_typed_keys(Engine& engine, const std::vector<std::pair<std::string, std::string>>& fields);
std::map<std::string, std::string> held_typed_keys(Engine& engine);

// Adds the cleaned keys to the pending keys (the later of two pairs for one provider wins, and
// replaces a waiting key of that provider) and writes them all at once when the core is ready or,
// before the install is committed, when the app is already installed (a Launch.macos entry
// exists); otherwise answers deferred with every provider that waits (the seal is then pending).
// A list with no usable key answers not deferred and leaves the slot alone. `share` holds for the
// keys of this save.
base::async::Task<KeySaveResult> store_keys(Engine& engine, std::vector<std::pair<std::string, std::string>> keys,
                                            bool share);

// The key-save job: takes the pending keys out of the slot (two jobs at once write them once) and
// writes them to every key store of the manifest that applies, one administrator task for all
// stores that need administrator rights (or refused the user), then runs the stores' after-write
// commands. Every outcome is a line, logged with component "keys" ("warn" for lines starting
// with "⚠", else "ok"); it never fails as a whole. An empty slot gives no line. File work and
// after-write commands run on the blocking pool. The app's key store decides the seal's outcome
// (engine.key_hold): sealed, or failed with the keys brought back among the typed ones for the
// page, in memory only.
base::async::Task<std::vector<std::string>> write_key_targets(Engine& engine);

}  // namespace installer
