#include "installer/src/engine/boot_live_manifest.h"

#include <atomic>
#include <cstdint>
#include <set>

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

// One line for every other way the feed's manifest did not come.
void log_not_used(Engine& engine, std::string_view why) {
  emit_log(engine, "warn", std::nullopt, "Live manifest not used: " + std::string(why) + "; the built-in manifest stays");
}

std::string address_refusal(std::string_view why) {
  return std::string(why) + " (only https, or http from this machine, is accepted)";
}

// The manifest's body, each redirect judged before it is asked, on the URL the client would ask:
// a hop that may not be asked, cannot be read, goes back to a URL already asked or is one more
// than the client follows stops the call with the reason kept.
class FeedSink final : public base::http::BodySink {
 public:
  explicit FeedSink(long max_hops) : BodySink(kLiveManifestMaxBytes), max_hops_(max_hops) {}
  bool on_redirect(const base::http::Redirect& hop) override {
    if (!hop.url) {
      refused = "the feed redirected to a location that is not a URL: " + hop.shown_location();
      return false;
    }
    asked_.insert(hop.from);
    if (asked_.contains(*hop.url)) {
      not_used = "the feed's redirects go round in a loop";
      return false;
    }
    if (++hops_ > max_hops_) {
      not_used = "the feed redirected more than " + std::to_string(max_hops_) + " times";
      return false;
    }
    if (const auto why = feed_refusal(*hop.url)) {
      refused = address_refusal("the feed redirected to " + *why);
      return false;
    }
    return true;
  }
  std::optional<std::string> refused;   // for log_refusal
  std::optional<std::string> not_used;  // for log_not_used

 private:
  long max_hops_;
  long hops_ = 0;
  std::set<std::string> asked_;
};

// What came of asking the feed, judged on the calling task.
struct FeedAnswer {
  base::Status call = base::ok_status();
  base::http::ClientResponse response;
  std::optional<std::string> refused;
  std::optional<std::string> not_used;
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
    FeedSink sink(http->settings().max_redirects);
    base::Status call = http->exchange(req, sink);
    return FeedAnswer{std::move(call), std::move(sink.out), std::move(sink.refused), std::move(sink.not_used),
                      sink.too_large};
  };
  auto waited = engine->runtime.blocking(std::move(request));
  const base::Result<FeedAnswer> asked = co_await engine->runtime.with_timeout(std::move(waited), limit);
  cancel->store(true);
  const auto failed = [&](const base::Err& e) {
    if (e.code == base::ErrCode::timeout) {
      return "the feed did not answer within " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) + " ms";
    }
    return "asking the feed failed: " + e.message;
  };
  if (!asked) {
    log_not_used(*engine, failed(asked.failure()));
    co_return std::nullopt;
  }
  if (asked->refused) {
    log_refusal(*engine, *asked->refused);
    co_return std::nullopt;
  }
  if (asked->not_used) {
    log_not_used(*engine, *asked->not_used);
    co_return std::nullopt;
  }
  if (asked->too_large) {
    log_refusal(*engine, "it is larger than " + std::to_string(kLiveManifestMaxBytes) + " bytes");
    co_return std::nullopt;
  }
  if (!asked->call) {
    log_not_used(*engine, failed(asked->call.failure()));
    co_return std::nullopt;
  }
  const std::uint16_t status = asked->response.head.status;
  if (status < 200 || status > 299) {
    log_not_used(*engine, "the feed answered HTTP " + std::to_string(status));
    co_return std::nullopt;
  }

  auto live = read_manifest_json(asked->response.body);
  if (const auto why = unsuitable(live, current)) {
    log_refusal(*engine, *why);
    co_return std::nullopt;
  }
  co_return std::move(*live);
}

}  // namespace installer
