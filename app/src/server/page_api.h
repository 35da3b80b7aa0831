#pragma once
// The page API under /__qb/: the private interface between the cockpit page and the app. Routes
// that change state or reach the runtime, the keys or the cloud need the page token in the
// X-QB-Mac-Token header; blank, system, memory and ping do not.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/src/server/page_readers.h"
#include "app/src/server/page_server.h"
#include "base/http/server.h"

namespace app {

// The blank start page (100 bytes).
inline constexpr std::string_view kBlankPage =
    "<!doctype html><meta charset=utf-8><title>Quellbrook</title><body style=\"background:#0a0c10\"></body>";

// Answers `req` or moves it to a thread of its own (runtime, bridge and cloud routes); returns
// at once. `route` is the path after "/__qb/", not decoded. Page-server threads only.
void handle_page_api(const std::shared_ptr<const PageServerState>& state, std::unique_ptr<base::http::Request> req,
                     const std::string& method, const std::string& route, std::optional<std::string> query);

// At most `limit` bytes of the body (a longer body is cut there), read by parse_page_json;
// nothing when the body cannot be read, does not parse or nests deeper than kPageJsonDepth.
std::optional<nlohmann::json> read_json_body(base::http::Request& req, std::size_t limit);

// Compact JSON with Content-Type application/json; charset=utf-8 and Cache-Control: no-store.
void page_json_reply(base::http::Request& req, std::uint16_t status, const nlohmann::json& value);

}  // namespace app
