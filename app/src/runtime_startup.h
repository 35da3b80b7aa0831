#pragma once
// Start-up steps of the Runtime API: port, key, hotspot state, the shared record, listeners.
#include <memory>
#include <optional>
#include <string>

#include "app/src/runtime/runtime_state.h"
#include "base/http/server.h"
#include "base/result.h"
#include "platform/env/env.h"

namespace app {

// QB_MAC_RUNTIME_PORT as an unsigned 16-bit decimal (optional "+"); 8088 when unset or unusable.
std::uint16_t read_runtime_port(platform::Env& env);

// The Runtime API before it listens: its record, and its loopback listeners bound (the connection
// cap is fitted to what the app holds with them before any is said to listen).
struct BoundRuntime {
  std::shared_ptr<RuntimeState> state;
  base::Result<std::shared_ptr<base::http::Server>> loopback;  // 127.0.0.1, or why it did not bind
  std::shared_ptr<base::http::Server> v6;                      // [::1]; none when it did not bind
};

// Loads or mints the key, reads the hotspot state, builds the record over `env` and binds
// 127.0.0.1 and [::1]. Fails only when no key can be made (the random source failed; already
// logged).
base::Result<BoundRuntime> bind_runtime_service(platform::Env& env);
// Says 127.0.0.1 listens (or why it does not yet) and takes requests on both, binds the LAN
// addresses in hotspot mode, and starts the listener supervisor ([::1] is not supervised, retried
// or reported). The record.
std::shared_ptr<RuntimeState> start_runtime_service(BoundRuntime bound);

}  // namespace app
