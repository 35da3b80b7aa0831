#pragma once
// What the page API reads from a request before a route acts: the page token and the JSON bodies
// the page posts (activity beacon, keys, diag). Pure functions; any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/http/server.h"

namespace app {

inline constexpr std::size_t kDiagBodyLimit = 16384;
inline constexpr std::size_t kKeysBodyLimit = 16384;
inline constexpr std::size_t kActivityBodyLimit = 4096;
// Arrays and objects a page body may nest: writing a value back out recurses once per level, on
// route threads with small stacks.
inline constexpr int kPageJsonDepth = 128;

// True when the first X-QB-Mac-Token header (any case of the name) equals `token` byte for byte.
bool page_token_ok(std::string_view token, const base::http::HeaderList& headers);

// `bytes` as one JSON value (base::json::Reader's strict rules); nothing when it does not parse
// or nests deeper than kPageJsonDepth.
std::optional<nlohmann::json> parse_page_json(std::string_view bytes);

// The beacon's members: "busy" (true only as a boolean), "running" and "queued" (non-negative
// integers; anything else counts as 0).
struct ActivityBeacon {
  bool busy = false;
  std::uint64_t running = 0;
  std::uint64_t queued = 0;
};
ActivityBeacon parse_activity_beacon(const nlohmann::json& body);

}  // namespace app
