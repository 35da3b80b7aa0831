// libFuzzer target for what the cloud relay lets through between the page and a provider: the
// API path, the query sent upstream, the page's request headers and the provider's response
// headers. The input picks a provider, then gives a path, a query and header names and values.
// Besides "no crash, no undefined behaviour" it checks on every input:
//  - an allowed path is under one of the provider's prefixes, holds no "..", "//", "\" or "#"
//    and only visible bytes, and the URL built from it (with the query) still names the
//    provider's own host, scheme and port;
//  - the upstream query is the page's non-empty pieces in order, never google's "key" piece, and
//    visible whenever the page's query was;
//  - no credential, cookie, host or browser header of the page travels upstream, and the ones
//    that do keep their order;
//  - a provider's header reaches the page only with a token name and a UTF-8 value without
//    control bytes, and never as a framing, cookie or CORS header.
// Build and run: see CMakeLists.txt in this folder.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/cloud/relay_rules.h"
#include "base/http/client.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace {

// A broken property stops the run and names its line.
void check(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "property broken at %s:%u\n", at.file_name(), static_cast<unsigned>(at.line()));
  std::abort();
}

bool visible(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b == 0x7F) return false;
  }
  return true;
}

std::vector<std::string_view> pieces(std::string_view query) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = query.find('&', start);
    out.push_back(query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

bool google_key(std::string_view piece) { return piece == "key" || piece.starts_with("key="); }

void check_path_and_query(const app::CloudProvider& provider, std::string_view path, std::string_view query) {
  const std::string upstream = app::cloud_upstream_query(provider, query);
  // The page's non-empty pieces, in order, less google's key.
  std::string expected;
  for (const std::string_view piece : pieces(query)) {
    if (piece.empty() || (provider.id == "google" && google_key(piece))) continue;
    if (!expected.empty()) expected += '&';
    expected.append(piece);
  }
  check(upstream == expected);
  if (app::cloud_query_allowed(query)) check(visible(upstream));
  check(app::cloud_query_allowed(query) == visible(query));

  if (!app::cloud_path_allowed(provider, path)) return;
  bool under = false;
  for (const std::string_view prefix : provider.prefixes) under = under || path.starts_with(prefix);
  check(under);
  for (const std::string_view bad : {"..", "//", "\\", "#"}) check(path.find(bad) == std::string_view::npos);
  check(visible(path));

  const auto base = base::http::url_origin(std::string(provider.base_url));
  check(base.has_value());
  std::string url = std::string(provider.base_url) + std::string(path);
  if (app::cloud_query_allowed(query) && !upstream.empty()) url += "?" + upstream;
  const auto built = base::http::url_origin(url);
  check(built && built->scheme == base->scheme && built->host == base->host && built->port == base->port);
}

void check_request_headers(const base::http::HeaderList& headers) {
  static constexpr std::string_view kNeverUpstream[] = {
      "authorization", "proxy-authorization", "cookie", "x-api-key", "x-goog-api-key",
      "x-qb-mac-token", "host", "origin", "referer", "content-length", "transfer-encoding",
  };
  std::size_t cursor = 0;
  std::size_t last = 0;
  bool first = true;
  while (const base::http::Header* h = app::next_cloud_header(headers, cursor)) {
    const auto index = static_cast<std::size_t>(h - headers.data());
    check(index < headers.size());
    check(first || index > last);
    first = false;
    last = index;
    const std::string name = base::ascii_lower(h->name);
    for (const std::string_view never : kNeverUpstream) check(name != never);
    check(!name.starts_with("sec-") && !name.starts_with("proxy-"));
  }
  check(cursor == headers.size());
}

void check_response_header(std::string_view name, std::string_view value) {
  if (!app::cloud_response_header_passes(name, value)) return;
  check(!name.empty());
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    check(u > 0x20 && u < 0x7F && std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos);
  }
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    check(u == '\t' || (u >= 0x20 && u != 0x7F));
  }
  check(base::is_valid_utf8(value));
  const std::string lower = base::ascii_lower(name);
  for (const std::string_view never : {"set-cookie", "content-length", "transfer-encoding", "connection"}) {
    check(lower != never);
  }
  check(!lower.starts_with("access-control-"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const app::CloudProvider& provider =
      app::CLOUD_PROVIDERS[in.ConsumeIntegralInRange<std::size_t>(0, app::CLOUD_PROVIDERS.size() - 1)];
  const std::string path = in.ConsumeRandomLengthString(512);
  const std::string query = in.ConsumeRandomLengthString(512);
  base::http::HeaderList headers;
  while (in.remaining_bytes() > 0) {
    std::string name = in.ConsumeRandomLengthString(64);
    std::string value = in.ConsumeRandomLengthString(256);
    headers.push_back({std::move(name), std::move(value)});
  }

  check_path_and_query(provider, path, query);
  check_request_headers(headers);
  for (const auto& h : headers) check_response_header(h.name, h.value);
  return 0;
}
