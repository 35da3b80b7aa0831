#pragma once
// The road of a Runtime API request that becomes a job: its body is read, the job queued, the
// page's head awaited, and the answer relayed chunked to the caller with one log line.
#include <optional>
#include <string>

#include "app/src/runtime/replies.h"
#include "app/src/runtime/runtime_state.h"

namespace app {

// What handle_api_request derived before the job.
struct ApiRequestContext {
  std::string method;                // upper-cased
  std::string path;                  // the target up to its first "?" or "#"
  std::optional<std::string> query;  // between "?" and "#"
  bool loopback = false;
  HeaderPairs cors;                  // the CORS header set every answer carries
  std::string caller;                // the caller's IP text, or "?"
};

// Runs after admission (the in-flight count is already raised; the caller lowers it when this
// returns): reads the body, queues the job, waits for the head and relays the answer.
void relay_job(RuntimeState& state, Request& req, const ApiRequestContext& ctx);

}  // namespace app
