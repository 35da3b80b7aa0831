#pragma once
// What a server reads from a request's line and Host header before it routes: the target's path
// and query, and whether the request was addressed to this machine's own port by its loopback
// name. Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/server.h"

namespace base::http {

// The request target split into its path (up to the first "?" or "#") and its query (after the
// first "?", up to the next "#"; nothing when the target has no "?"). Nothing is decoded.
struct Target {
  std::string path;
  std::optional<std::string> query;
};
Target split_target(std::string_view target);

// True when the first Host header (any case of the name) is exactly "127.0.0.1:<port>" or
// "localhost:<port>": a page served on loopback refuses requests a rebound name sends it.
bool loopback_host_ok(const HeaderList& headers, std::uint16_t port);

}  // namespace base::http
