#pragma once
// The Runtime API key and its state file `runtime-token` in the state dir.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/src/runtime/runtime_state.h"
#include "base/result.h"
#include "platform/env/env.h"

namespace app {

inline constexpr const char* kRngUnavailable = "runtime: system RNG unavailable";

// 48 lower-case hex digits from 24 bytes of the Env's random source; nothing when it fails.
std::optional<std::string> mint_api_key(platform::Env& env);
// Start-up: the stored key when it looks like one (32+ ASCII letters and digits), else a new
// one, saved when possible (a key that cannot be saved is used for this run and logged so).
// Fails only when the random source does (kRngUnavailable, logged): the caller ends the start.
base::Result<std::string> load_api_key(platform::Env& env, const std::optional<std::filesystem::path>& state_dir);
// A new key, saved before it replaces the old one. Error: "the new key could not be saved: {}"
// (the old key stays in force and on disk), or kRngUnavailable when the random source fails.
base::Result<std::string> rotate_api_key(RuntimeState& state);

// The answer to a rotation: {"object": "token_rotation", "rotated_at": <now>, "token": key}.
nlohmann::json token_rotation_reply(RuntimeState& state, const std::string& key);

}  // namespace app
