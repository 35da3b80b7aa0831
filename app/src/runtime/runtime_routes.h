#pragma once
// The routes of the runtime side, in the one route-table shape (base/route): what a handler is
// handed, the argument readers, and the handlers that both the Runtime API and the page's
// runtime routes serve (key rotation, the hotspot switch and status, connection information).
// A handler answers the request itself; it runs on the thread the table's dispatcher runs on.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/runtime/replies.h"
#include "app/src/runtime/runtime_state.h"
#include "base/route/route_table.h"

namespace app {

// One call of a runtime route, as its table's dispatcher hands it over.
struct RuntimeCall {
  RuntimeState& state;
  Request& req;
  const base::http::HeaderList& extra;                  // on every reply: the Runtime API's CORS set; none for the page
  std::string_view method;                   // as the table compared it
  std::string_view route;                    // the path or route the table matched
  const std::optional<std::string>& query;   // after "?" up to "#"
  std::optional<std::string> body = {};      // what the route's argument reader read
};

// A native answer, or (health once the engine page is connected) a request the page answers.
enum class Handled { answered, pass_on };
using RuntimeHandler = Handled (*)(RuntimeCall&);

// Argument readers: the body bytes a route works on, read before its handler runs.
using BodyArgs = std::optional<std::string> (*)(Request&);
// The whole body when it is at most `Limit` bytes and reads cleanly; nothing otherwise.
template <std::size_t Limit>
std::optional<std::string> body_up_to(Request& req) {
  return read_body_limited(req.body(), Limit);
}
// The first `Limit` bytes of the body; a failed read keeps what was read.
template <std::size_t Limit>
std::optional<std::string> body_prefix(Request& req) {
  return base::http::read_body_prefix(req.body(), Limit).bytes;
}

// The bodies of the hotspot switch and the key check are small.
inline constexpr std::size_t kSmallBodyLimit = 4096;

// 200 {"object": "token_rotation", ...} after rotate_api_key; 500 "token_rotate_failed".
Handled rotate_key_route(RuntimeCall& call);
// Reads {"enabled": bool} from the call's body: 400 "invalid_request" without it; else
// set_hotspot: 200 with the status, 500 "hotspot_failed".
Handled hotspot_switch_route(RuntimeCall& call);
// 200 with runtime_status.
Handled hotspot_status_route(RuntimeCall& call);
// 200 with connection_info.
Handled connect_info_route(RuntimeCall& call);

}  // namespace app
