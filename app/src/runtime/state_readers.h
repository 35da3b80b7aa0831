#pragma once
// Readers of the runtime's state files as the last writer (or anyone) left them: `runtime-token`
// (the Runtime API key) and `hotspot.json`. Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>

#include "app/src/runtime/runtime_state.h"

namespace app {

// The key a runtime-token file holds: its UTF-8 text trimmed of white space, when that looks like
// a key (32 or more ASCII letters and digits); nothing otherwise.
std::optional<std::string> stored_api_key(std::string_view text);

// What a hotspot.json text says: switched on only by a JSON object whose "enabled" is true;
// "updated_at" when it is a text. Anything else reads as switched off.
HotspotState parse_hotspot_state(std::string_view text);

}  // namespace app
