#pragma once
// The cloud HTTP agent: one blocking HTTP/1.1 client with TLS (libcurl underneath) shared by
// every relay call for the life of the process. Redirects are handed back as they are, and no
// proxy is used, whatever the environment says.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/cloud/providers.h"
#include "base/http/server.h"
#include "base/http/server.h"
#include "base/sync/clock.h"

namespace app {

// The agent's settings before it is built.
struct CloudAgentBuilder {
  std::string user_agent;                          // the client's own text until replaced
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds read_timeout{600'000};  // without a byte from the provider
  std::chrono::milliseconds write_timeout{120'000};  // without a byte of the request leaving
  bool follow_redirects = false;
  bool proxy_from_environment = false;
};

// Test-only seam: point providers at fake servers on loopback and trust a test CA. The product
// builds its agent without overrides: the table's https hosts and the system's root certificates.
struct CloudAgentOverrides {
  std::map<std::string, std::string, std::less<>> base_urls;  // provider id -> "http(s)://host:port"
  std::optional<std::filesystem::path> ca_file;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::shared_ptr<base::Clock> clock;  // measures stalls and the time to headers
};

// One upstream call. `body` is sent as it is (also when empty); none sends no body.
struct UpstreamRequest {
  std::string method;
  std::string url;
  base::http::HeaderList headers;  // in order, names as given
  std::optional<std::string_view> body;
};

// Receives the provider's answer on the calling thread. Returning false stops the call.
class UpstreamSink {
 public:
  virtual ~UpstreamSink() = default;
  // The final head (interim 1xx answers are skipped), headers in the provider's order.
  virtual bool on_head(std::uint16_t status, const base::http::HeaderList& headers) = 0;
  // One read of the body, at most 16 KiB.
  virtual bool on_data(std::string_view bytes) = 0;
};

struct UpstreamOutcome {
  enum class Kind {
    complete,     // the whole answer was passed on
    no_answer,    // no head arrived: connection, TLS, time-out or protocol failure
    body_failed,  // the head arrived, reading the body failed afterwards
    sink_stopped  // the sink said stop
  };
  Kind kind = Kind::complete;
  std::string error;  // the client's text for no_answer and body_failed
};

class CloudAgent {
 public:
  CloudAgent(CloudAgentBuilder settings, CloudAgentOverrides overrides);
  ~CloudAgent();
  CloudAgent(const CloudAgent&) = delete;
  CloudAgent& operator=(const CloudAgent&) = delete;

  const CloudAgentBuilder& settings() const { return settings_; }
  const base::Clock& clock() const { return *clock_; }
  // The origin calls for `provider` go to: the table's, unless a test overrides it.
  std::string base_url(const CloudProvider& provider) const;

  // Runs one call, blocking until it ends; thread-safe (connections are pooled between calls).
  UpstreamOutcome exchange(const UpstreamRequest& request, UpstreamSink& sink);

 private:
  CloudAgentBuilder settings_;
  CloudAgentOverrides overrides_;
  std::shared_ptr<base::Clock> clock_;
  struct Shared;  // the HTTP client, made (its module loaded) at the first call
  std::unique_ptr<Shared> shared_;
};

// Sets the app's User-Agent "Quellbrook-M1-M4/0.92.7" on the builder, replacing the client's.
void apply_app_user_agent(CloudAgentBuilder& builder);

// The agent of the app: the client's defaults with the app's user agent, 20 s to connect,
// 600 s per read and 120 s per write without progress, no overall deadline, no redirects and
// no proxy.
std::shared_ptr<CloudAgent> build_cloud_agent(CloudAgentOverrides overrides = {});

}  // namespace app
