/*
 * Keeps the hotspot switch the same in the state file and in memory, and makes the listeners
 * follow it. A switch is written to disk first, then copied to memory, and then a supervise pass
 * opens or closes the sockets before the status is built from the result.
 */
#include "app/src/runtime/hotspot.h"

#include "app/src/common/log.h"
#include "app/src/common/paths.h"
#include "app/src/runtime/listeners.h"
#include "app/src/runtime/state_readers.h"
#include "base/fs/atomic_file.h"
#include "base/sync/thread.h"
#include "base/text/timestamp.h"

namespace app {
namespace {

constexpr const char* kHotspotFile = "hotspot.json";

std::string hotspot_json_text(bool enabled, const std::string& updated_at) {
  nlohmann::json j = {{"enabled", enabled}, {"object", "hotspot"}, {"updated_at", updated_at}};
  return j.dump(2) + "\n";
}

}  // namespace

HotspotState read_hotspot_state(platform::Env& env, const std::optional<std::filesystem::path>& state_dir) {
  HotspotState out;
  if (!state_dir) return out;
  auto text = env.files().read_file(*state_dir / kHotspotFile, base::kMiB);
  if (!text) return out;
  return parse_hotspot_state(*text);
}

base::Result<nlohmann::json> set_hotspot(RuntimeState& state, bool enabled) {
  {
    // Held over both the file write and the memory update, so two switches at once cannot leave
    // the file and memory disagreeing.
    std::lock_guard<std::mutex> switching(state.switch_lock);
    const std::string now = base::utc_timestamp(state.clock->wall());
    // Without a state dir the switch lives in memory alone.
    if (state.state_dir) {
      (void)ensure_state_dir(state.env.files(), *state.state_dir);  // a failure shows in the write's error
      const auto path = *state.state_dir / kHotspotFile;
      auto saved = state.env.replace_file(path, hotspot_json_text(enabled, now), base::tmp_path_for(path));
      if (!saved) return base::err(saved.code(), "hotspot state could not be saved: " + saved.error());
      log_unsynced_folder(path, *saved);
    }
    {
      std::lock_guard<std::mutex> g(state.hotspot_lock);
      state.hotspot.enabled = enabled;
      state.hotspot.updated_at = now;
    }
    if (enabled) {
      // Addresses whose bind failed are tried again at once.
      std::lock_guard<std::mutex> g(state.listeners_lock);
      for (auto it = state.listeners.begin(); it != state.listeners.end();) {
        // A null stop marks an entry with no running listener. Erasing it also drops its last
        // attempt time, which would otherwise hold the next bind back for up to 10 s.
        it = it->second.stop ? std::next(it) : state.listeners.erase(it);
      }
    }
    logf("hotspot: switched {}", enabled ? "on" : "off");
  }
  // Called with the locks above released: it takes hotspot_lock and listeners_lock itself, and a
  // std::mutex cannot be locked twice by one thread.
  supervise_listeners(state);
  return runtime_status(state);
}

}  // namespace app
