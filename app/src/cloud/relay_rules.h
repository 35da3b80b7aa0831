#pragma once
// What the cloud relay lets through between the page and a provider: API paths, the query, the
// page's request headers and the provider's response headers. Pure functions; any thread.
#include <cstddef>
#include <string>
#include <string_view>

#include "app/src/common/providers.h"
#include "base/http/server.h"

namespace app {

// True when `path` may be relayed to `provider`: under an allowed prefix, no "..", "//", "\" or
// "#", and every byte a visible character (0x21 and above, not 0x7F).
bool cloud_path_allowed(const CloudProvider& provider, std::string_view path);

// The query to send upstream: the page's pieces without the empty ones, and for google without
// "key" / "key=..." (the key travels in a header); possibly empty. Pieces are not re-encoded.
std::string cloud_upstream_query(const CloudProvider& provider, std::string_view query);

// True when the page's query may go into the request line as it is: every byte a visible
// character, as for paths.
bool cloud_query_allowed(std::string_view query);

// The page's headers that may travel upstream, in order: credentials, cookies, browser and
// hop-by-hop headers are left behind. `cursor` starts at 0; nothing at the end.
const base::http::Header* next_cloud_header(const base::http::HeaderList& headers, std::size_t& cursor);

// True when a provider's response header may reach the page: a name that is neither hop-by-hop
// nor the provider's own business (any case), a UTF-8 value without control bytes.
bool cloud_response_header_passes(std::string_view name, std::string_view value);

}  // namespace app
