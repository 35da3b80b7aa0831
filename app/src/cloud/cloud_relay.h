#pragma once
// The cloud relay: forwards a page call of /__qb/cloud/<provider>/<path> to the provider's API
// with the stored key and streams the answer back unchanged in status and body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/cloud/cloud_context.h"
#include "app/src/cloud/relay_rules.h"
#include "app/src/common/providers.h"
#include "base/http/server.h"

namespace app {

inline constexpr std::uint32_t kCloudMaxInFlight = 32;
inline constexpr std::size_t kCloudMaxBody = 32 * 1024 * 1024;

// What the page API hands to a relay thread.
struct CloudRelayCall {
  std::unique_ptr<base::http::Request> request;  // unanswered, body unread
  std::string provider;                          // the id from the route
  std::string path;                              // what follows the id, "/" when nothing does
  std::optional<std::string> query;              // the page's query string, when it had one
  std::shared_ptr<CloudContext> context;
};

// Runs one relay call to its end on the calling thread (a thread of its own per call) and
// answers the page's request itself: the provider's answer, or the relay's error body. Blocks
// for the whole upstream exchange.
void relay_cloud_call(CloudRelayCall call);

// Answers {"error":{"code":…,"message":…,"type":<the code again>}} with the given status.
void cloud_error_reply(base::http::Request& request, std::uint16_t status, std::string_view code,
                       std::string_view message);
// 503 "cloud_busy": no place or no memory for another call.
void cloud_busy_reply(base::http::Request& request);

}  // namespace app
