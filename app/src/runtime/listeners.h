#pragma once
// The Runtime API's listeners: 127.0.0.1 always, the LAN addresses while hotspot mode is on.
// A listener that cannot bind is tried again every 10 s by the supervisor, which also follows
// the machine's addresses; the status answers say what listens and what failed.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/src/runtime/runtime_state.h"
#include "base/http/server.h"

namespace app {

// Binds what should be bound and closes what should not. Any thread; binds sockets (no wait).
void supervise_listeners(RuntimeState& state);
// The 127.0.0.1 listener's server, bound (runtime_server_options).
base::Result<std::shared_ptr<base::http::Server>> bind_loopback(RuntimeState& state);
// The outcome of a bind of 127.0.0.1: listening (said, its accept loop started), or the failure
// kept for runtime_status and tried again after 10 s. Under state.loopback_bind_lock.
void take_loopback_bind(RuntimeState& state, base::Result<std::shared_ptr<base::http::Server>> server);
// supervise_listeners every 3 s of `state.clock`, on the state's timers, until they stop.
void start_listener_supervisor(RuntimeState& state);

nlohmann::json runtime_status(RuntimeState& state);
nlohmann::json listener_status(const std::string& address, const ListenerEntry& entry, std::uint16_t port);

}  // namespace app
