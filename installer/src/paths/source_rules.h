#pragma once
// Which URLs the installer may ask for an artifact, judged on libcurl's own reading of the URL
// (base::http::url_origin) for every candidate and for every redirect hop, of the HEAD probes and
// of the transfers alike: http or https only, and plain http off this machine only for a file with
// a SHA-256 to check it against (such bytes can be altered on the way).
#include <optional>
#include <string>
#include <string_view>

#include "base/http/client.h"
#include "base/result.h"

namespace installer {

// True for a plain-http URL whose host is not this machine.
bool needs_checksum(std::string_view url);

// Nothing when the URL may be asked; otherwise the refusal, never worth retrying:
// "refusing {url}: only http and https URLs are downloaded" (unsupported) or
// "refusing {url}: a download over plain http needs a sha256 in the manifest" (permission).
std::optional<base::Err> refuse_source(std::string_view url, bool checksummed);

// The same for a redirect hop, judged on the URL the client will ask; a Location the client
// cannot read as a URL is refused too: "refusing a redirect to a location that is not a URL:
// {location}" (unsupported; the location with bytes outside visible ASCII written as \xNN).
std::optional<base::Err> refuse_redirect(const base::http::Redirect& hop, bool checksummed);

// A response sink whose every redirect hop is held to the rules of the first URL (refuse_redirect):
// a hop that may not be asked is not asked; the call stops with the refusal kept in `failure`. Subclasses stop a
// call for reasons of their own through stop() too. One thread (the calling thread of the call).
class RuledSink : public base::http::ResponseSink {
 public:
  explicit RuledSink(bool checksummed) : checksummed_(checksummed) {}

  bool on_redirect(const base::http::Redirect& hop) override {
    if (auto refused = refuse_redirect(hop, checksummed_)) return stop(std::move(*refused));
    return true;
  }

  // Keeps `e` and tells the client to stop.
  bool stop(base::Err e) {
    failure = std::move(e);
    return false;
  }

  std::optional<base::Err> failure;
  bool checksummed() const { return checksummed_; }

 private:
  bool checksummed_;
};

}  // namespace installer
