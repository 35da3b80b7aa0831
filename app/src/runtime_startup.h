#pragma once
// Start-up steps of the Runtime API: port, key, hotspot state, the shared record, listeners.
#include <memory>
#include <optional>
#include <string>

#include "app/src/runtime/runtime_state.h"
#include "base/result.h"
#include "platform/env/env.h"

namespace app {

// QB_MAC_RUNTIME_PORT as an unsigned 16-bit decimal (optional "+"); 8088 when unset or unusable.
std::uint16_t read_runtime_port(platform::Env& env);

// Loads or mints the key, reads the hotspot state, builds the record over `env`, binds 127.0.0.1
// (and the LAN addresses in hotspot mode), binds [::1] once, and starts the listener supervisor.
// Fails only when no key can be made (the random source failed; already logged).
base::Result<std::shared_ptr<RuntimeState>> start_runtime_service(platform::Env& env);

}  // namespace app
