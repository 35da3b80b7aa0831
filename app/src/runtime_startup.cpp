#include "app/src/runtime_startup.h"

#include <cstdlib>
#include <thread>

#include "app/src/common/paths.h"
#include "app/src/common/server_options.h"
#include "app/src/runtime/api_request.h"
#include "app/src/runtime/listeners.h"
#include "base/http/server.h"
#include "base/sync/thread.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace app {

std::uint16_t read_runtime_port() {
  const char* raw = std::getenv("QB_MAC_RUNTIME_PORT");
  if (!raw || !base::is_valid_utf8(raw)) return 8088;
  const auto n = base::parse_u64_decimal(raw);
  if (!n || *n == 0 || *n > 65535) return 8088;
  return static_cast<std::uint16_t>(*n);
}

std::shared_ptr<RuntimeState> start_runtime_service() {
  const std::uint16_t port = read_runtime_port();
  const auto state_dir = app_support_dir();
  auto state = std::make_shared<RuntimeState>();
  state->random = system_random;
  state->api_key = load_api_key(state_dir, state->random);
  state->hotspot = read_hotspot_state(state_dir);
  state->state_dir = state_dir;
  state->list_interfaces = interface_addresses;
  state->port = port;

  supervise_listeners(*state);

  // [::1] once: not supervised, not retried, not reported.
  if (auto v6 = base::http::Server::bind("::1", port, app_server_options())) {
    spawn_accept_loop(state, *v6, std::make_shared<std::atomic<bool>>(false));
  }

  base::spawn_detached(256 * 1024, [state] { listener_supervisor_loop(state); });
  return state;
}

}  // namespace app
