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

// The query to send upstream: the page's pieces without the empty ones, and for google without
// "key" / "key=..." (the key travels in a header); possibly empty. Pieces are not re-encoded.
std::string cloud_upstream_query(const CloudProvider& provider, std::string_view query);

// Answers {"error":{"code":…,"message":…,"type":<the code again>}} with the given status.
void cloud_error_reply(base::http::Request& request, std::uint16_t status, std::string_view code,
                       std::string_view message);

// True when `path` may be relayed to `provider`: under an allowed prefix, no "..", "//", "\" or
// "#", and every byte a visible character (0x21 and above, not 0x7F).
bool cloud_path_allowed(const CloudProvider& provider, std::string_view path);

// The page's headers that may travel upstream, in order: credentials, cookies, browser and
// hop-by-hop headers are left behind. `cursor` starts at 0; nothing at the end.
const base::http::Header* next_cloud_header(const base::http::HeaderList& headers, std::size_t& cursor);

// True when a provider's response header may reach the page: a name that is neither hop-by-hop
// nor the provider's own business (any case), a UTF-8 value without control bytes.
bool cloud_response_header_passes(std::string_view name, std::string_view value);

}  // namespace app
