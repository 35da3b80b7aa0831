#include "app/src/cloud/cloud_agent.h"

#include <curl/curl.h>

#include "base/identity.h"

namespace app {
namespace {

// libcurl hands the body over in pieces of at most this size: one piece, one chunk to the page.
constexpr std::size_t kReadPiece = 16 * 1024;
// Idle connections kept for reuse between relay calls.
constexpr std::size_t kMaxIdleConnections = 8;

// Passes the provider's answer on, noting what the outcome needs: whether a head arrived, and
// whether the page's side asked to stop.
class SinkAdapter final : public base::http::ResponseSink {
 public:
  explicit SinkAdapter(UpstreamSink& sink) : sink_(sink) {}
  bool on_head(const base::http::ResponseHead& head) override {
    head_received = true;
    stopped = !sink_.on_head(head.status, head.headers);
    return !stopped;
  }
  bool on_data(std::string_view bytes) override {
    stopped = !sink_.on_data(bytes);
    return !stopped;
  }
  bool head_received = false;
  bool stopped = false;

 private:
  UpstreamSink& sink_;
};

}  // namespace

CloudAgent::CloudAgent(CloudAgentBuilder settings, CloudAgentOverrides overrides)
    : settings_(std::move(settings)), overrides_(std::move(overrides)) {
  clock_ = overrides_.clock ? overrides_.clock : base::real_clock();
  if (overrides_.connect_timeout) settings_.connect_timeout = *overrides_.connect_timeout;
  base::http::ClientSettings client;
  client.user_agent = settings_.user_agent;
  client.connect_timeout = settings_.connect_timeout;
  client.read_timeout = settings_.read_timeout;
  client.write_timeout = settings_.write_timeout;
  client.follow_redirects = settings_.follow_redirects;
  client.proxy_from_environment = settings_.proxy_from_environment;
  client.max_idle_connections = kMaxIdleConnections;
  client.ca_file = overrides_.ca_file;
  client.read_piece = kReadPiece;
  client.clock = clock_;
  if (auto built = base::http::Client::create(std::move(client))) client_ = std::move(*built);
}

CloudAgent::~CloudAgent() = default;

std::string CloudAgent::base_url(const CloudProvider& provider) const {
  const auto it = overrides_.base_urls.find(provider.id);
  return it != overrides_.base_urls.end() ? it->second : std::string(provider.base_url);
}

UpstreamOutcome CloudAgent::exchange(const UpstreamRequest& request, UpstreamSink& sink) {
  if (!client_) return {UpstreamOutcome::Kind::no_answer, "the HTTP client could not be set up"};
  base::http::ClientRequest call;
  call.method = request.method;
  call.url = request.url;
  call.headers = request.headers;
  call.body = request.body;
  call.only_given_headers = true;
  SinkAdapter adapter(sink);
  const base::Status done = client_->exchange(call, adapter);

  UpstreamOutcome out;
  if (adapter.stopped) {
    out.kind = UpstreamOutcome::Kind::sink_stopped;
  } else if (!done) {
    out.kind = adapter.head_received ? UpstreamOutcome::Kind::body_failed : UpstreamOutcome::Kind::no_answer;
    out.error = done.error();
  }
  return out;
}

void apply_app_user_agent(CloudAgentBuilder& builder) {
  builder.user_agent = std::string("Quellbrook-M1-M4/") + base::kAppVersion;
}

std::shared_ptr<CloudAgent> build_cloud_agent(CloudAgentOverrides overrides) {
  CloudAgentBuilder builder;
  builder.user_agent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  apply_app_user_agent(builder);
  return std::make_shared<CloudAgent>(std::move(builder), std::move(overrides));
}

}  // namespace app
