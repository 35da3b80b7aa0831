/*
 * Decides what passes between a page and a provider. A path or query is refused whole, while
 * headers are dropped one by one against lists of names and prefixes. The relay checks the raw
 * query before cloud_upstream_query trims it, so the trimming does no byte check of its own.
 */
#include "app/src/cloud/relay_rules.h"

#include <array>

#include "base/http/headers.h"

namespace app {
namespace {

// The relay appends its own accept-encoding and key headers after this filter, so a page's copy
// would travel beside them. The array size is written out: a new name needs a higher count.
constexpr std::array<std::string_view, 19> kDroppedRequestHeaders = {
    "te",         "host",          "cookie",         "origin",         "trailer",
    "upgrade",    "referer",       "x-api-key",      "connection",     "keep-alive",
    "user-agent", "authorization", "content-length", "x-goog-api-key", "x-qb-mac-token",
    "accept-encoding", "transfer-encoding", "proxy-authorization",
    "anthropic-dangerous-direct-browser-access",
};

constexpr std::string_view kDroppedRequestPrefixes[] = {"sec-", "proxy-"};
// The page's own headers, read by our server: only the names are looked at.
constexpr base::http::HeaderRules kRequestRules{base::http::HeaderValues::unchecked, kDroppedRequestHeaders,
                                                kDroppedRequestPrefixes};

// The provider's content-length and transfer-encoding describe its own framing, but the page
// receives the body in chunks written here.
constexpr std::array<std::string_view, 12> kDroppedResponseHeaders = {
    "date",       "server",     "trailer",        "upgrade",           "alt-svc",
    "connection", "keep-alive", "set-cookie",     "content-length",    "transfer-encoding",
    "content-security-policy",  "strict-transport-security",
};
constexpr std::string_view kDroppedResponsePrefixes[] = {"access-control-", "proxy-", "cf-"};
// Text as the provider sent it, UTF-8 included; never a control byte (CR and LF above all).
constexpr base::http::HeaderRules kResponseRules{base::http::HeaderValues::relayable_utf8, kDroppedResponseHeaders,
                                                 kDroppedResponsePrefixes};

// No space, no control character, no DEL: nothing that could end or split the request line.
bool visible_bytes(std::string_view s) {
  for (const char c : s) {
    // Where char is signed, a byte such as 0xC3 would be negative and fail the test below; as
    // unsigned it is 195 and passes.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b == 0x7F) return false;
  }
  return true;
}


}  // namespace

bool cloud_path_allowed(const CloudProvider& provider, std::string_view path) {
  bool under_prefix = false;
  // A provider with no prefixes allows no path.
  for (const auto prefix : provider.prefixes) under_prefix = under_prefix || path.starts_with(prefix);
  if (!under_prefix) return false;
  for (const std::string_view bad : {"..", "//", "\\", "#"}) {
    if (path.find(bad) != std::string_view::npos) return false;
  }
  return visible_bytes(path);
}

const base::http::Header* next_cloud_header(const base::http::HeaderList& headers, std::size_t& cursor) {
  while (cursor < headers.size()) {
    // The cursor moves past the header before the test, so the next call resumes after it. The
    // returned pointer refers into the caller's list.
    const base::http::Header& h = headers[cursor++];
    if (base::http::header_passes(kRequestRules, h.name, h.value)) return &h;
  }
  return nullptr;
}

bool cloud_response_header_passes(std::string_view name, std::string_view value) {
  return base::http::header_passes(kResponseRules, name, value);
}

std::string cloud_upstream_query(const CloudProvider& provider, std::string_view query) {
  std::string out;
  std::size_t start = 0;
  // The bound includes size(), where substr still gives an empty piece, which is skipped. For
  // google, "a=1&&key=x&b=2" has pieces starting at 0, 4, 5 and 11, and becomes "a=1&b=2".
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // Matching the bare name or "key=" leaves longer names such as "keyword=a" in place.
    if (provider.id == "google" && (piece == "key" || piece.starts_with("key="))) continue;
    if (!out.empty()) out.push_back('&');
    out.append(piece);
  }
  return out;
}

bool cloud_query_allowed(std::string_view query) { return visible_bytes(query); }

}  // namespace app
