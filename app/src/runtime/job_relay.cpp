// Placeholder until the page bridge exists: no engine page can be connected, so nothing is
// ever admitted as a job.
#include "app/src/runtime/job_relay.h"

namespace app {

void relay_job(RuntimeState& state, Request& req, const ApiRequestContext& ctx) {
  api_error_reply(req, 503, "engine_not_running", msg::engine_not_running_before, ctx.cors);
}

}  // namespace app
