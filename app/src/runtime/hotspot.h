#pragma once
// The hotspot switch and its state file `hotspot.json` in the state dir.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/src/runtime/runtime_state.h"
#include "base/result.h"
#include "platform/env/env.h"

namespace app {

// What `hotspot.json` says; switched off when the file is missing or unreadable.
HotspotState read_hotspot_state(platform::Env& env, const std::optional<std::filesystem::path>& state_dir);
// Saves, switches, (re)binds and returns the status. Error: "hotspot state could not be saved: {}"
// (then nothing changed, in memory or on disk). Blocks while another switch or key rotation
// saves its file.
base::Result<nlohmann::json> set_hotspot(RuntimeState& state, bool enabled);

}  // namespace app
