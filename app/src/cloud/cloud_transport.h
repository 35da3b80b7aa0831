#pragma once
// The HTTP client underneath the cloud agent (libcurl). It is a module of its own (plugin.h),
// made at the agent's first call: the app does not load libcurl before a cloud call needs it.
#include <memory>

#include "app/src/cloud/cloud_agent.h"

namespace app {

// Runs calls for one agent; thread-safe.
class CloudTransport {
 public:
  virtual ~CloudTransport() = default;
  virtual UpstreamOutcome exchange(const UpstreamRequest& request, UpstreamSink& sink) = 0;
};

struct CloudTransportPlugin {
  // Nothing when the client cannot be set up.
  std::unique_ptr<CloudTransport> (*make)(const CloudAgentBuilder& settings, const CloudAgentOverrides& overrides,
                                          const std::shared_ptr<base::Clock>& clock);
};

}  // namespace app

extern "C" const app::CloudTransportPlugin* qb_cloud_curl();
