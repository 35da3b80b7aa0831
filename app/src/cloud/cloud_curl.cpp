// The cloud agent's HTTP client: the programs' libcurl client (base/http/client.h), in a module
// of its own (plugin.h) made at the agent's first call, so the app does not load libcurl and its
// libraries before a cloud call needs them.
#include "app/src/cloud/cloud_transport.h"
#include "base/http/client.h"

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

class ClientTransport final : public CloudTransport {
 public:
  explicit ClientTransport(std::shared_ptr<base::http::Client> client) : client_(std::move(client)) {}
  UpstreamOutcome exchange(const UpstreamRequest& request, UpstreamSink& sink) override {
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

 private:
  std::shared_ptr<base::http::Client> client_;
};

std::unique_ptr<CloudTransport> make_transport(const CloudAgentBuilder& settings, const CloudAgentOverrides& overrides,
                                               const std::shared_ptr<base::Clock>& clock) {
  base::http::ClientSettings client;
  client.user_agent = settings.user_agent;
  client.connect_timeout = settings.connect_timeout;
  client.read_timeout = settings.read_timeout;
  client.write_timeout = settings.write_timeout;
  client.follow_redirects = settings.follow_redirects;
  client.proxy_from_environment = settings.proxy_from_environment;
  client.max_idle_connections = kMaxIdleConnections;
  client.ca_file = overrides.ca_file;
  client.read_piece = kReadPiece;
  client.clock = clock;
  auto built = base::http::Client::create(std::move(client));
  if (!built) return nullptr;
  return std::make_unique<ClientTransport>(std::move(*built));
}

const CloudTransportPlugin kClient{&make_transport};

}  // namespace
}  // namespace app

extern "C" __attribute__((visibility("default"))) const app::CloudTransportPlugin* qb_cloud_curl() { return &app::kClient; }
