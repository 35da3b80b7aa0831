/*
 * Builds the replies and filters request data for the runtime and bridge routes. The reply
 * functions form a chain: api_error_reply picks the type, error_reply builds the error object,
 * json_reply makes it text, and typed_reply adds the headers and sends it. The other helpers look
 * up headers and query pieces or copy the headers that may be forwarded. Nothing is kept between
 * calls except the position in the caller's HeaderCursor.
 */
#include "app/src/runtime/replies.h"


#include "base/json/text.h"

#include "base/http/headers.h"
#include "base/text/strings.h"

namespace app {

// Statuses without a case, such as 410 or 503, fall to "api_error".
std::string_view error_type_for(std::uint16_t status) {
  switch (status) {
    case 400:
    case 404:
    case 405:
    case 413: return "invalid_request_error";
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 429: return "rate_limit_error";
    default: return "api_error";
  }
}

bool typed_reply(Request& req, std::uint16_t status, std::string body, std::string_view content_type,
                 const base::http::HeaderList& extra, Then then) {
  auto resp = base::http::Response::bytes(status, std::move(body));
  resp.add_header("Content-Type", content_type);
  resp.add_header("Cache-Control", "no-store");
  for (const auto& [name, value] : extra) resp.add_header(name, value);
  if (then == Then::end_connection) resp.end_connection();
  return req.respond(std::move(resp));
}

bool json_reply(Request& req, std::uint16_t status, const nlohmann::json& value, const base::http::HeaderList& extra,
                Then then) {
  return typed_reply(req, status, base::json::compact(value), "application/json; charset=utf-8", extra, then);
}

// Drops json_reply's result, so the caller does not learn whether the client got the error.
void error_reply(Request& req, std::uint16_t status, std::string_view code, std::string_view message,
                 std::string_view type, const base::http::HeaderList& extra) {
  // The outer braces matter: nlohmann makes an object only from a list of pairs that begin with a
  // string. Without them this would be the array ["error", {...}].
  const nlohmann::json body = {
      {"error", {{"code", std::string(code)}, {"message", std::string(message)}, {"type", std::string(type)}}}};
  json_reply(req, status, body, extra);
}

void api_error_reply(Request& req, std::uint16_t status, std::string_view code, std::string_view message,
                     const base::http::HeaderList& extra) {
  error_reply(req, status, code, message, error_type_for(status), extra);
}

std::optional<std::string> find_header(const base::http::HeaderList& headers, std::string_view name) {
  if (auto value = base::http::find_header(headers, name)) return std::string(*value);
  return std::nullopt;
}

// For the name "page", "a=1&page=x=y&page=z" gives "x=y": the first match wins and only the first
// '=' splits. A bare "page" gives an empty text, not nothing.
std::optional<std::string> query_param(const std::optional<std::string>& query, std::string_view name) {
  if (!query) return std::nullopt;
  std::string_view q = *query;
  for (;;) {
    const auto amp = q.find('&');
    const std::string_view piece = q.substr(0, amp);
    const auto eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    if (key == name) return eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    q.remove_prefix(amp + 1);
  }
}

std::optional<std::string> read_body_limited(base::http::BodyReader& reader, std::size_t limit) {
  return base::http::read_body_up_to(reader, limit);
}

// The cursor moves past a header before it is tested, so a skipped one is not seen again. With
// Host, Accept, Cookie, X-A the first call returns "accept" and leaves next at 2, the second
// returns "x-a" at 4, the third nothing.
std::optional<base::http::Header> next_forward_header(HeaderCursor& cursor) {
  static constexpr std::string_view kDropped[] = {"host",       "cookie",         "expect",
                                                  "upgrade",    "connection",     "keep-alive",
                                                  "authorization", "content-length", "transfer-encoding"};
  static constexpr std::string_view kDroppedPrefixes[] = {"proxy-"};
  static constexpr base::http::HeaderRules kRules{base::http::HeaderValues::unchecked, kDropped, kDroppedPrefixes};
  while (cursor.next < cursor.headers->size()) {
    const auto& h = (*cursor.headers)[cursor.next++];
    if (base::http::header_passes(kRules, h.name, h.value)) return base::http::Header{base::ascii_lower(h.name), h.value};
  }
  return std::nullopt;
}

// The cursor only points at `headers`, so the list must stay unchanged while it is walked.
base::http::HeaderList forward_headers(const base::http::HeaderList& headers) {
  base::http::HeaderList out;
  HeaderCursor cursor{&headers};
  while (auto h = next_forward_header(cursor)) out.push_back(std::move(*h));
  return out;
}

}  // namespace app
