#pragma once
// Which of an artifact's candidate URLs answers, found by HEAD requests (the download engine
// before a transfer, boot for the sizes the manifest leaves out).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task_runner.h"
#include "base/http/client.h"
#include "base/result.h"

namespace installer {

struct HeadInfo {
  std::optional<std::uint64_t> length;  // Content-Length, read strictly
  bool accepts_ranges = false;          // Accept-Ranges holds "bytes"
};

inline constexpr std::chrono::seconds kHeadProbeLimit{10};

// One HEAD request with a 10 s limit. Fails with "HEAD <url>: <client's error>" or, for a status
// outside 200-299, "HEAD <url>: HTTP <status>". Blocks: call it from the blocking pool.
base::Result<HeadInfo> head_probe(base::http::Client& client, const std::string& url);

// The URL that answered, with what its HEAD said (so it is asked once).
struct ResolvedUrl {
  std::string url;
  std::optional<std::uint64_t> length;
  bool accepts_ranges = false;
};

// Tries the candidates one after another, each within `limit` (and its own 10 s), measured on the
// client's clock, and gives the first that answered a HEAD probe with its length; nothing when
// none did. A probe that runs out of time is stopped. Each probe runs on the blocking pool; the
// client is shared with it.
base::async::Task<std::optional<ResolvedUrl>> resolve_source_url(base::async::TaskRunner& rt,
                                                                 std::shared_ptr<base::http::Client> client,
                                                                 std::vector<std::string> candidates,
                                                                 std::chrono::nanoseconds limit);

}  // namespace installer
