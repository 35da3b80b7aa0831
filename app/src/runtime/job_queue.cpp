// Placeholder for the queue operations: only what the native Runtime API needs before the page
// bridge exists. Replaced by the full queue.
#include "app/src/runtime/runtime_state.h"

namespace app {

std::string current_api_key(RuntimeState& state) {
  std::lock_guard<std::mutex> g(state.api_key_lock);
  return state.api_key;
}

bool is_engine_connected(RuntimeState& state) {
  std::lock_guard<std::mutex> g(state.bridge_lock);
  if (state.bridge.polls_in_progress > 0) return true;
  if (!state.bridge.last_poll_at) return false;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(state.clock->now() -
                                                                     *state.bridge.last_poll_at);
  return secs.count() < 40;
}

}  // namespace app
