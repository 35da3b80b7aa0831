/*
 * Judges URLs by their parsed origin: refuse_redirect unwraps a hop and hands its URL to
 * refuse_source, which settles the scheme first and then asks needs_checksum whether the bytes
 * need a digest. The functions keep no state, so a first URL and a later hop are judged alike.
 */
#include "installer/src/paths/source_rules.h"

#include "base/http/client.h"

namespace installer {

bool needs_checksum(std::string_view url) {
  const auto origin = base::http::url_origin(std::string(url));
  // A URL that libcurl does not read is never taken for this machine.
  if (!origin) return true;
  return origin->scheme == "http" && !base::http::is_loopback_url(std::string(url));
}

std::optional<base::Err> refuse_source(std::string_view url, bool checksummed) {
  const auto origin = base::http::url_origin(std::string(url));
  if (!origin || (origin->scheme != "http" && origin->scheme != "https")) {
    return base::err(base::ErrCode::unsupported, "refusing " + std::string(url) + ": only http and https URLs are downloaded");
  }
  // Plain http to another host passes with a digest and is refused without one; https passes
  // either way.
  if (!checksummed && needs_checksum(url)) {
    return base::err(base::ErrCode::permission,
                     "refusing " + std::string(url) + ": a download over plain http needs a sha256 in the manifest");
  }
  return std::nullopt;
}

std::optional<base::Err> refuse_redirect(const base::http::Redirect& hop, bool checksummed) {
  if (!hop.url) {
    return base::err(base::ErrCode::unsupported, "refusing a redirect to a location that is not a URL: " +
                                                     hop.shown_location());
  }
  return refuse_source(*hop.url, checksummed);
}

}  // namespace installer
