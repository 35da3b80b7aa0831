#pragma once
// Replies the Runtime API and the page's runtime and bridge routes write themselves, the error
// catalogue, and small request helpers. Stateless; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/http/server.h"
#include "app/src/runtime/runtime_state.h"

namespace app {

using base::http::Request;

// "invalid_request_error", "authentication_error", "permission_error", "rate_limit_error" or
// "api_error" by status.
std::string_view error_type_for(std::uint16_t status);

// What becomes of the connection after a reply: it goes on as the client asked, or it ends.
enum class Then { go_on, end_connection };

// Content-Type, then Cache-Control: no-store, then `extra` in order. Headers the server refuses
// (non-ASCII) are left out. False when the answer did not reach the connection (the client had
// gone).
bool typed_reply(Request& req, std::uint16_t status, std::string body, std::string_view content_type,
                 const base::http::HeaderList& extra, Then then = Then::go_on);
// The compact JSON text of `value` (base::json::compact), Content-Type application/json; charset=utf-8.
bool json_reply(Request& req, std::uint16_t status, const nlohmann::json& value, const base::http::HeaderList& extra,
                Then then = Then::go_on);
// {"error":{"code":…,"message":…,"type":…}}.
void error_reply(Request& req, std::uint16_t status, std::string_view code, std::string_view message,
                 std::string_view type, const base::http::HeaderList& extra);
// The Runtime API's error: the type by status (error_type_for).
void api_error_reply(Request& req, std::uint16_t status, std::string_view code, std::string_view message,
                     const base::http::HeaderList& extra);

// The value of the first header named `name` (ASCII case-insensitive).
std::optional<std::string> find_header(const base::http::HeaderList& headers, std::string_view name);
// The value of the first query piece whose key is exactly `name`; not decoded.
std::optional<std::string> query_param(const std::optional<std::string>& query, std::string_view name);
// The whole body when it is at most `limit` bytes and reads cleanly.
std::optional<std::string> read_body_limited(base::http::BodyReader& reader, std::size_t limit);
// A position in a request's header list.
struct HeaderCursor {
  const base::http::HeaderList* headers;
  std::size_t next = 0;
};
// The next header that may reach the engine page, as (lower-cased name, value unchanged): the
// hop-by-hop, credential and proxy headers are skipped. Nothing at the end.
std::optional<base::http::Header> next_forward_header(HeaderCursor& cursor);
// Every result of next_forward_header, in the request's order.
base::http::HeaderList forward_headers(const base::http::HeaderList& headers);

// Messages of the Runtime API's error codes.
namespace msg {
inline constexpr const char* body_unreadable = "the request body could not be read";
inline constexpr const char* invalid_request = "body must be {\"enabled\": true|false}";
inline constexpr const char* token_rotate_local_only =
    "the API key can only be rotated from the computer that runs the Runtime";
inline constexpr const char* hotspot_local_only =
    "hotspot mode can only be switched from the computer that runs the Runtime";
inline constexpr const char* connect_page_missing = "this build carries no connect page";
inline constexpr const char* request_too_large = "the request body is over 32 MB";
inline constexpr const char* auth_rate_limited = "too many failed auth attempts from this address";
inline constexpr const char* engine_not_running_before =
    "Quellbrook's engine runs in its window, and no window is connected \xE2\x80\x94 open Quellbrook (a "
    "closed window keeps serving; a quit app does not)";
inline constexpr const char* engine_not_running_during =
    "Quellbrook's engine stopped answering (its window was closed by quitting, or the page crashed)";
inline constexpr const char* runtime_busy = "too many requests in flight on this Runtime";
inline constexpr const char* engine_not_polling =
    "Quellbrook's engine has not picked this request up \xE2\x80\x94 is its window still open?";
inline constexpr const char* engine_reloaded =
    "the Quellbrook window reloaded while this request was running \xE2\x80\x94 send it again";
inline constexpr const char* engine_timeout = "the engine did not answer within 15 minutes";
// With the status the engine page sent.
inline constexpr const char* engine_bad_status =
    "Quellbrook's engine sent the interim status {} as its answer \xE2\x80\x94 send the request again";
}  // namespace msg

}  // namespace app
