#pragma once
// The Runtime API's request side: one accept thread per listener, one thread per request.
#include <atomic>
#include <memory>

#include "base/http/server.h"
#include "app/src/runtime/replies.h"
#include "app/src/runtime/runtime_state.h"

namespace app {

// Starts the accept loop of one bound listener on a thread of `state.request_threads` (2 MiB
// stacks). The loop hands each request to a thread of its own from the same pool and ends within
// about 500 ms once `stop` is set; it then closes the server (whoever sets `stop` may close it at
// once to free the address). Requests already handed out go on.
void spawn_accept_loop(std::shared_ptr<RuntimeState> state, std::shared_ptr<base::http::Server> server,
                       std::shared_ptr<std::atomic<bool>> stop);

// Answers one Runtime API request: natively, or as a job for the engine page.
void handle_api_request(RuntimeState& state, Request& req);

// True for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool is_loopback_peer(const std::optional<base::http::PeerAddress>& peer);

}  // namespace app
