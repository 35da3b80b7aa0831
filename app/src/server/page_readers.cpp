/*
 * Checks the page token and turns posted bytes into values a route can use. Bytes are first parsed
 * to a depth-bounded JSON value, from which the activity beacon is then read, with missing or
 * wrongly typed members left at false or 0.
 */
#include "app/src/server/page_readers.h"

#include "base/json/reader.h"
#include "base/text/strings.h"

namespace app {
namespace {

std::uint64_t count_member(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) return 0;
  auto it = body.find(name);
  // A number held as signed or floating point fails this test, so -1 counts as 0 and is never
  // wrapped to a huge unsigned value.
  return it != body.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

}  // namespace

bool page_token_ok(std::string_view token, const base::http::HeaderList& headers) {
  for (const auto& h : headers) {
    if (!base::iequals_ascii(h.name, "X-QB-Mac-Token")) continue;
    return base::tokens_equal(h.value, token);  // timing says nothing about the token
  }
  return false;
}

std::optional<nlohmann::json> parse_page_json(std::string_view bytes) {
  base::json::Reader reader(bytes, kPageJsonDepth + 1);
  nlohmann::json value;
  if (!reader.read_value(value) || !reader.finish()) return std::nullopt;
  return value;
}

ActivityBeacon parse_activity_beacon(const nlohmann::json& body) {
  ActivityBeacon b;
  if (body.is_object()) {
    auto busy = body.find("busy");
    b.busy = busy != body.end() && busy->is_boolean() && busy->get<bool>();
  }
  b.running = count_member(body, "running");
  b.queued = count_member(body, "queued");
  return b;
}

}  // namespace app
