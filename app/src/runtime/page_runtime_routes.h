#pragma once
// The page API's runtime and bridge routes, served for the app's own page after the router has
// checked the page token. Runs on a page-route thread of its own; answers the request itself and
// may block (a long poll up to 25 s, a data part while the client is slow, the key check while
// the Runtime API answers).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/src/runtime/replies.h"
#include "app/src/runtime/runtime_state.h"

namespace app {

// `route` is the request path after "/__qb/" (for example "bridge/next" or "runtime/check");
// `query` the text after "?" up to "#", if any. Method and route are compared exactly.
void handle_page_runtime_route(RuntimeState& state, Request& req, const std::string& method,
                               const std::string& route, const std::optional<std::string>& query);

// The key check behind POST runtime/check: whether `window_key` opens this app's Runtime API,
// asked end to end over 127.0.0.1. Never fails; every problem is one of its states.
nlohmann::json check_runtime_key(RuntimeState& state, const std::string& window_key);

}  // namespace app
