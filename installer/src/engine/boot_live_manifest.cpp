#include "installer/src/engine/boot_live_manifest.h"

#include <atomic>
#include <cstdint>

#include "installer/src/manifest/manifest_reader.h"
#include "installer/src/manifest/timeouts.h"

namespace installer {

std::string live_manifest_url(platform::Env& env, const Manifest& manifest) {
  return installers_base_url(env, manifest.remote.base) + manifest.platform.channel + "/" + manifest.remote.manifest;
}

std::optional<std::string> feed_refusal(std::string_view url) {
  const auto origin = base::http::url_origin(std::string(url));
  if (!origin) return std::nullopt;
  if (origin->scheme == "https") return std::nullopt;
  if (origin->scheme == "http" && base::http::is_loopback_host(origin->host)) return std::nullopt;
  const bool v6 = origin->host.find(':') != std::string::npos;
  const std::string where = origin->scheme + "://" + (v6 ? "[" + origin->host + "]" : origin->host);
  if (origin->scheme == "http") return where + " is plain http to another machine";
  return where + " is not https";
}

namespace {

// One line for every manifest that arrived and was not taken, saying why.
void log_refusal(Engine& engine, std::string_view why) {
  emit_log(engine, "warn", std::nullopt, "Live manifest refused: " + std::string(why) + "; the built-in manifest stays");
}

std::string address_refusal(std::string_view why) {
  return std::string(why) + " (only https, or http from this machine, is accepted)";
}

// The manifest's body, each redirect judged by feed_refusal before it is asked: a hop that may
// not be asked stops the call with the refusal kept.
class FeedSink final : public base::http::BodySink {
 public:
  FeedSink() : BodySink(kLiveManifestMaxBytes) {}
  bool on_redirect(const std::string& next) override {
    refused_hop = feed_refusal(next);
    return !refused_hop;
  }
  std::optional<std::string> refused_hop;
};

// What came of asking the feed, judged on the calling task.
struct FeedAnswer {
  base::Status call = base::ok_status();
  base::http::ClientResponse response;
  std::optional<std::string> refused_hop;
  bool too_large = false;
};

// Why a manifest that arrived does not suit this installer, if it does not.
std::optional<std::string> unsuitable(const base::Result<Manifest>& live, const Manifest& current) {
  if (!live) return "it is not a manifest: " + live.error();
  if (live->platform.id != current.platform.id) {
    return "it is for platform \"" + live->platform.id + "\", not \"" + current.platform.id + "\"";
  }
  if (live->schema != current.schema) {
    return "its schema is " + std::to_string(live->schema) + ", not " + std::to_string(current.schema);
  }
  return std::nullopt;
}

}  // namespace

base::async::Task<std::optional<Manifest>> fetch_live_manifest(std::shared_ptr<Engine> engine, Manifest current) {
  if (env_text(engine->env, "CORVANTIS_OFFLINE")) co_return std::nullopt;
  const std::string url = live_manifest_url(engine->env, current);
  if (const auto why = feed_refusal(url)) {
    log_refusal(*engine, address_refusal(*why));
    co_return std::nullopt;
  }

  // The limit holds for the whole request, body included: on the runtime's clock for the wait, and
  // in the client (through the cancel flag and its own limit) for the transfer left behind.
  const std::chrono::nanoseconds limit = manifest_request_timeout(current.remote);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto request = [http = engine->http, url, limit, cancel] {
    base::http::ClientRequest req;
    req.url = url;
    req.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    req.cancel = cancel.get();
    FeedSink sink;
    base::Status call = http->exchange(req, sink);
    return FeedAnswer{std::move(call), std::move(sink.out), std::move(sink.refused_hop), sink.too_large};
  };
  auto waited = engine->runtime.blocking(std::move(request));
  const base::Result<FeedAnswer> asked = co_await engine->runtime.with_timeout(std::move(waited), limit);
  cancel->store(true);
  // No answer in time, or no manifest there: nothing arrived, nothing to say.
  if (!asked) co_return std::nullopt;
  if (asked->refused_hop) {
    log_refusal(*engine, address_refusal("the feed redirected to " + *asked->refused_hop));
    co_return std::nullopt;
  }
  if (asked->too_large) {
    log_refusal(*engine, "it is larger than " + std::to_string(kLiveManifestMaxBytes) + " bytes");
    co_return std::nullopt;
  }
  const std::uint16_t status = asked->response.head.status;
  if (!asked->call || status < 200 || status > 299) co_return std::nullopt;

  auto live = read_manifest_json(asked->response.body);
  if (const auto why = unsuitable(live, current)) {
    log_refusal(*engine, *why);
    co_return std::nullopt;
  }
  co_return std::move(*live);
}

}  // namespace installer
