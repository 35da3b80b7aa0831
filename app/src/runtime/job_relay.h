#pragma once
// The road of a Runtime API request that becomes a job: the job queued, the page's head awaited,
// and the answer relayed chunked to the caller with one log line. A client that leaves ends its
// job at once: the server's word of it wakes the relay, which forgets the job.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "app/src/runtime/replies.h"
#include "base/sync/admission.h"
#include "app/src/runtime/runtime_state.h"

namespace app {

// What handle_api_request derived before the job.
struct ApiRequestContext {
  std::string method;                // upper-cased
  std::string path;                  // the target up to its first "?" or "#"
  std::optional<std::string> query;  // between "?" and "#"
  bool loopback = false;
  base::http::HeaderList cors;                  // the CORS header set every answer carries
  std::string caller;                // the caller's IP text, or "?"
  // The job's place among those in flight, set once admitted. The relay gives it back just
  // before the caller can see the end of its answer, so a client that sends its next request at
  // once is not refused as busy by its own finished request.
  base::Admission* admission = nullptr;
};

// Runs after admission (the in-flight count is raised and held by ctx.admission), with the body
// already read (and counted against the body budget until the page has it): queues the job,
// waits for the head and relays the answer.
void relay_job(RuntimeState& state, Request& req, const ApiRequestContext& ctx, SharedBytes body);

}  // namespace app
