#pragma once
// The first mission: a task the user writes for the installed runtime during the install. It is
// saved to a file in the data folder and, when the manifest names a mission API on this machine,
// handed to that API once the core components are ready and the runtime answers its health check
// (milestone "mission-queued").
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/async/task.h"
#include "base/result.h"
#include "installer/src/engine/engine.h"

namespace installer {

struct MissionSaveResult {
  std::string file;        // the written file
  bool will_queue = false;  // a hand-off was started
};
nlohmann::json mission_save_json(const MissionSaveResult& result);  // {"file", "willQueue"}

// Writes the first-mission file (pretty JSON: createdAt, mission, platform, source, window;
// replaced atomically) and, with a mission API on this machine, makes the mission the pending one
// and starts a hand-off (one runs at a time). Fails with "Write a mission first" for a blank text,
// else with the system's error text. Blocking file I/O.
base::Result<MissionSaveResult> save_first_mission(const std::shared_ptr<Engine>& engine, std::string_view text,
                                                   std::optional<std::string> window);

// Posts the pending mission to `api` once the core is ready and `health` answers 2xx, retrying
// every 3 s (clock of the engine) for up to 900 s while there is no answer or a 401/403, reading
// the token file afresh each time. Ends at once when another hand-off runs. A mission saved while
// one is posted is posted next, never dropped. Runs as a task of its own on the engine's run time.
base::async::Task<void> hand_off_mission(std::shared_ptr<Engine> engine, std::optional<std::string> api,
                                         std::optional<std::string> health, std::optional<std::string> token_file);

}  // namespace installer
