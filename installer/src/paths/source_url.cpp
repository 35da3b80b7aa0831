#include "installer/src/paths/source_url.h"

#include <algorithm>

namespace installer {
namespace {

base::Result<HeadInfo> head_probe_within(base::http::Client& client, const std::string& url,
                                         std::chrono::nanoseconds limit) {
  base::http::CallOptions options;
  options.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<std::chrono::nanoseconds>(limit, kHeadProbeLimit));
  auto head = client.head(url, options);
  if (!head) return base::err(head.code(), "HEAD " + url + ": " + head.failure().message);
  if (head->status < 200 || head->status > 299) {
    return base::err(base::ErrCode::io, "HEAD " + url + ": HTTP " + std::to_string(head->status));
  }
  return HeadInfo{head->content_length(), head->accepts_byte_ranges()};
}

}  // namespace

base::Result<HeadInfo> head_probe(base::http::Client& client, const std::string& url) {
  return head_probe_within(client, url, kHeadProbeLimit);
}

base::async::Task<std::optional<ResolvedUrl>> resolve_source_url(base::async::TaskRunner& rt,
                                                                 std::shared_ptr<base::http::Client> client,
                                                                 std::vector<std::string> candidates,
                                                                 std::chrono::nanoseconds limit) {
  for (const std::string& url : candidates) {
    // The deadline is the probe's own time limit, measured by the client on the same clock: a
    // probe that runs out ends there, and no timer races the request it guards.
    auto probe = [client, url, limit] { return head_probe_within(*client, url, limit); };
    const base::Result<HeadInfo> got = co_await rt.blocking(std::move(probe));
    if (got) co_return ResolvedUrl{url, got->length, got->accepts_ranges};
  }
  co_return std::nullopt;
}

}  // namespace installer
