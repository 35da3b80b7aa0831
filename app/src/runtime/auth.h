#pragma once
// The Runtime API's bearer-key check and its per-address failure limit.
#include <optional>
#include <string>
#include <string_view>

#include "app/src/runtime/replies.h"
#include "app/src/runtime/runtime_state.h"

namespace app {

// The token of an Authorization value "Bearer <token>" (scheme in any case, surrounding blanks
// allowed, nothing after the token); nothing otherwise.
std::optional<std::string> parse_bearer(std::string_view header_value);

// The authentication step: answers 429 or 401 and returns false, or returns true to go on.
// `caller_ip` is empty when the server gave no address; loopback callers are never counted.
bool authenticate(RuntimeState& state, Request& req, std::string_view path,
                  const std::optional<std::string>& query, const std::string& caller_ip, bool loopback,
                  const base::http::HeaderList& cors);

}  // namespace app
