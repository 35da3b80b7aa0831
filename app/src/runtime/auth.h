#pragma once
// The Runtime API's bearer-key check and its per-address failure limit.
#include <optional>
#include <string>
#include <string_view>

#include "app/src/runtime/bearer.h"
#include "app/src/runtime/replies.h"
#include "app/src/runtime/runtime_state.h"

namespace app {

// The authentication step: answers 429 or 401 and returns false, or returns true to go on.
// `caller_ip` is empty when the server gave no address; loopback callers are never counted.
bool authenticate(RuntimeState& state, Request& req, std::string_view path,
                  const std::optional<std::string>& query, const std::string& caller_ip, bool loopback,
                  const HeaderPairs& cors);

}  // namespace app
