/*
 * Puts a long-lived agent in front of an HTTP client that is made on demand. Settings and
 * overrides are fixed at construction and handed to the client when the first exchange makes it.
 * Later exchanges only look it up and run on it. When set-up fails, the sink is never called.
 */
#include "app/src/cloud/cloud_agent.h"


#include "app/src/cloud/cloud_transport.h"
#include "base/identity.h"
#include "platform/plugins/plugin.h"

// Linked in when the program carries the HTTP client itself (tests); null otherwise.
extern "C" const app::CloudTransportPlugin* qb_cloud_curl() __attribute__((weak));

namespace app {

struct CloudAgent::Shared {
  std::mutex lock;
  bool made = false;
  std::string why;  // when the client could not be set up
  std::unique_ptr<CloudTransport> transport;
};

CloudAgent::CloudAgent(CloudAgentBuilder settings, CloudAgentOverrides overrides, std::shared_ptr<base::Clock> clock)
    : settings_(std::move(settings)),
      overrides_(std::move(overrides)),
      clock_(clock ? std::move(clock) : base::real_clock()),
      shared_(std::make_unique<Shared>()) {
  // Settled here so that settings() and the client made later both see the overridden value.
  if (overrides_.connect_timeout) settings_.connect_timeout = *overrides_.connect_timeout;
}

CloudAgent::~CloudAgent() = default;

std::string CloudAgent::base_url(const CloudProvider& provider) const {
  const auto it = overrides_.base_urls.find(provider.id);
  return it != overrides_.base_urls.end() ? it->second : std::string(provider.base_url);
}

base::Status CloudAgent::exchange(const UpstreamRequest& request, UpstreamSink& sink) {
  CloudTransport* transport = nullptr;
  {
    // The HTTP client (and its module) is made with the first call.
    std::lock_guard<std::mutex> g(shared_->lock);
    if (!shared_->made) {
      // Set before the attempt, so a failed set-up is not retried: every later call gets the same
      // error with the same reason.
      shared_->made = true;
      static auto* plugin = new platform::Plugin<CloudTransportPlugin>("qb-cloud-curl.so", "qb_cloud_curl", qb_cloud_curl);
      if (const CloudTransportPlugin* p = plugin->get(&shared_->why)) {
        shared_->transport = p->make(settings_, overrides_, clock_);
      }
    }
    // Only the lookup is under the lock. The exchange itself blocks for the whole call, and
    // holding the lock would make concurrent relay calls wait for one another.
    transport = shared_->transport.get();
  }
  if (!transport) {
    return base::err(base::ErrCode::unsupported,
                     "the HTTP client could not be set up" + (shared_->why.empty() ? std::string() : ": " + shared_->why));
  }
  return transport->exchange(request, sink);
}

void apply_app_user_agent(CloudAgentBuilder& builder) {
  builder.user_agent = std::string("Quellbrook-M1-M4/") + base::kAppVersion;
}

std::shared_ptr<CloudAgent> build_cloud_agent(platform::Env& env, CloudAgentOverrides overrides) {
  CloudAgentBuilder builder;
  apply_app_user_agent(builder);
  return std::make_shared<CloudAgent>(std::move(builder), std::move(overrides), env.clock());
}

}  // namespace app
