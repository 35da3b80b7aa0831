#include "app/src/cloud/cloud_relay.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/src/common/log.h"
#include "app/src/keystore/key_store.h"
#include "app/src/runtime/replies.h"
#include "app/src/runtime/streamed_answer.h"
#include "base/sync/admission.h"
#include "base/text/strings.h"

namespace app {
namespace {

using base::http::Header;
using base::http::HeaderList;

// Writes the provider's answer onto the page's connection: the head as soon as it is read, then
// every read of the body as one chunk, flushed at once.
class PageSink final : public UpstreamSink {
 public:
  PageSink(base::http::Request& request, const CloudRelayCall& call, const base::Clock& clock,
           base::MonoTime sent_at)
      : request_(request), call_(call), clock_(clock), sent_at_(sent_at) {}

  bool on_head(std::uint16_t status, const HeaderList& headers) override {
    head_seen_ = true;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - sent_at_).count();
    logf("cloud: {} {}{} → {} ({} ms to headers)", request_.method(), call_.provider, call_.path, status, ms);
    HeaderList relayed;
    for (const auto& h : headers) {
      if (cloud_response_header_passes(h.name, h.value)) relayed.push_back({base::ascii_lower(h.name), h.value});
    }
    return out_.start(request_, status, std::move(relayed));
  }

  bool on_data(std::string_view bytes) override { return out_.write(std::string(bytes)); }

  // Whether the provider's head arrived (and the answer to the page began).
  bool head_seen() const { return head_seen_; }

  // The last chunk, after the body ended or reading it failed.
  void finish() {
    if (out_.has_body()) out_.finish();
  }

 private:
  base::http::Request& request_;
  const CloudRelayCall& call_;
  const base::Clock& clock_;
  base::MonoTime sent_at_;
  StreamedAnswer out_;
  bool head_seen_ = false;
};

}  // namespace

void cloud_error_reply(base::http::Request& request, std::uint16_t status, std::string_view code,
                       std::string_view message) {
  // The relay's type repeats its code.
  error_reply(request, status, code, message, code, {});
}

void cloud_busy_reply(base::http::Request& request) {
  cloud_error_reply(request, 503, "cloud_busy", "too many cloud calls in flight from this app");
}

void relay_cloud_call(CloudRelayCall call) {
  base::http::Request& request = *call.request;
  CloudContext& ctx = *call.context;

  const CloudProvider* provider = find_cloud_provider(call.provider);
  if (!provider) {
    cloud_error_reply(request, 404, "unknown_provider",
                      fmt::format("{} is not a cloud provider of this app", call.provider));
    return;
  }
  // The query goes into the request line as it is, so it gets the path's byte check too.
  if (!cloud_path_allowed(*provider, call.path) || (call.query && !cloud_query_allowed(*call.query))) {
    const std::string shown = call.query && !cloud_query_allowed(*call.query) ? call.path + "?" + *call.query : call.path;
    cloud_error_reply(request, 403, "path_not_allowed",
                      fmt::format("{} is not a {} API path", shown, provider->display_name));
    return;
  }

  std::string url = ctx.agent->base_url(*provider) + call.path;
  if (call.query) {
    const std::string query = cloud_upstream_query(*provider, *call.query);
    if (!query.empty()) url.append("?").append(query);
  }

  std::optional<std::string> key;
  if (ctx.key_store) {
    auto found = ctx.key_store->with_store(
        [&](KeyStore* store) { return store ? key_store_get(*store, provider->id) : std::nullopt; });
    if (found) key = std::move(*found);
  }
  // A key with a line break or NUL inside would split the header it travels in: not usable.
  if (key && key->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) key.reset();
  if (!key) {
    cloud_error_reply(request, 401, fmt::format("{}_key_missing", provider->id),
                      fmt::format("no {} key is stored on this Mac — add one under Setup ▸ Providers",
                                  provider->display_name));
    return;
  }

  // The place is held on every way out of the call.
  const auto admission = base::Admission::take(ctx.in_flight, kCloudMaxInFlight);
  if (!admission) {
    cloud_busy_reply(request);
    return;
  }

  const std::string method = request.method();
  const HeaderList page_headers = request.headers();
  std::optional<std::string> body;
  if (method != "GET" && method != "HEAD") {
    auto read = base::http::read_whole_body(request.body(), kCloudMaxBody);
    switch (read.status) {
      case base::http::WholeBody::Status::ok: body = std::move(read.bytes); break;
      case base::http::WholeBody::Status::unreadable:
        cloud_error_reply(request, 400, "body_unreadable", "the request body could not be read");
        return;
      case base::http::WholeBody::Status::too_large:
        cloud_error_reply(request, 413, "request_too_large", "the request body is over 32 MB");
        return;
      case base::http::WholeBody::Status::no_room:  // no budget is given here
      case base::http::WholeBody::Status::no_memory:
        cloud_busy_reply(request);
        return;
    }
  }

  UpstreamRequest upstream;
  upstream.method = method;
  upstream.url = std::move(url);
  std::size_t cursor = 0;
  while (const Header* h = next_cloud_header(page_headers, cursor)) upstream.headers.push_back(*h);
  upstream.headers.push_back({"Accept-Encoding", "identity"});
  for (auto& h : cloud_key_headers(*provider, *key)) upstream.headers.push_back(std::move(h));
  if (body) upstream.body = *body;

  const base::Clock& clock = ctx.agent->clock();
  PageSink sink(request, call, clock, clock.now());
  const base::Status outcome = ctx.agent->exchange(upstream, sink);
  if (outcome) {
    sink.finish();
  } else if (outcome.code() == base::ErrCode::cancelled) {
    // The page went away: nothing more to write.
  } else if (!sink.head_seen()) {
    logf("cloud: {} {}{} → unreachable ({})", method, provider->id, call.path, outcome.error());
    cloud_error_reply(request, 502, "cloud_unreachable",
                      fmt::format("{} could not be reached from this Mac: {}", provider->display_name,
                                  outcome.error()));
  } else {
    logf("cloud: {}{} stream cut: {}", provider->id, call.path, outcome.error());
    sink.finish();
  }
}

}  // namespace app
