#include "app/src/runtime_startup.h"

#include "app/src/common/paths.h"
#include "app/src/common/server_options.h"
#include "app/src/runtime/api_key.h"
#include "app/src/runtime/api_request.h"
#include "app/src/runtime/hotspot.h"
#include "app/src/runtime/listeners.h"
#include "base/http/server.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "platform/system/heap.h"

namespace app {
namespace {

// What large bodies and answers, and the buffers of slow readers, left free in the heap goes back
// to the system: looked at every 2 s, given back once 1 MiB or more has come free.
constexpr auto kGiveBackEvery = std::chrono::seconds(2);
constexpr std::size_t kGiveBackFrom = 1 * base::kMiB;

}  // namespace

std::uint16_t read_runtime_port(platform::Env& env) {
  const auto raw = env.env_var("QB_MAC_RUNTIME_PORT");
  if (!raw || !base::is_valid_utf8(*raw)) return 8088;
  const auto n = base::parse_u64_decimal(*raw);
  if (!n || *n == 0 || *n > 65535) return 8088;
  return static_cast<std::uint16_t>(*n);
}

base::Result<BoundRuntime> bind_runtime_service(platform::Env& env) {
  const std::uint16_t port = read_runtime_port(env);
  const auto state_dir = app_support_dir(env);
  auto key = load_api_key(env, state_dir);
  if (!key) return key.failure();
  auto state = std::make_shared<RuntimeState>(env);
  state->api_key = std::move(*key);
  state->hotspot = read_hotspot_state(env, state_dir);
  state->state_dir = state_dir;
  state->port = port;
  auto v6 = base::http::Server::bind("::1", port, runtime_server_options(env));
  return BoundRuntime{state, bind_loopback(*state), v6 ? *v6 : nullptr};
}

std::shared_ptr<RuntimeState> start_runtime_service(BoundRuntime bound) {
  auto state = std::move(bound.state);
  {
    std::lock_guard<std::mutex> binding(state->loopback_bind_lock);
    take_loopback_bind(*state, std::move(bound.loopback));
  }
  if (bound.v6) spawn_accept_loop(state, bound.v6, std::make_shared<std::atomic<bool>>(false));
  // The LAN addresses in hotspot mode.
  supervise_listeners(*state);
  start_listener_supervisor(*state);
  state->timers.every(kGiveBackEvery, [] {
    platform::give_back_free_heap(kGiveBackFrom);
    return true;
  });
  return state;
}

}  // namespace app
