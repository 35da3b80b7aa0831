#pragma once
// Choosing where to download from: a HEAD request per candidate URL (the feed first, then the
// mirrors), the first that answers 2xx wins.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/result.h"
#include "installer/src/fetch/fetch_context.h"

namespace installer {

inline constexpr std::chrono::seconds kHeadTimeLimit{10};
inline constexpr std::chrono::seconds kSourceProbeDeadline{8};

struct HeadInfo {
  std::optional<std::uint64_t> length;  // Content-Length, when it is a plain decimal
  bool accepts_ranges = false;          // Accept-Ranges holds "bytes"
};

// HEAD of `url` within `limit` (never more than 10 s). Failures: "HEAD {url}: {why}" for a
// transport failure or time-out, "HEAD {url}: HTTP {status}" outside 2xx. Blocking.
base::Result<HeadInfo> head_probe_blocking(base::http::Client& http, const std::string& url,
                                           std::chrono::milliseconds limit = kHeadTimeLimit);
// The same on the blocking pool.
base::async::Task<base::Result<HeadInfo>> head_probe(FetchContext ctx, std::string url);

struct ResolvedSource {
  std::string url;
  std::optional<std::uint64_t> length;
};

// The first candidate, in order, whose HEAD answers 2xx within `limit` (each probe one after the
// other); nothing when none does. The deadline is the probe's own time limit, so a probe that
// runs out is stopped rather than left running.
base::async::Task<std::optional<ResolvedSource>> resolve_source_url(FetchContext ctx,
                                                                    std::vector<std::string> candidates,
                                                                    std::chrono::milliseconds limit);

}  // namespace installer
