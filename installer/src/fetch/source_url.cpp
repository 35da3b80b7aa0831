/*
 * Finds the first candidate URL that answers a HEAD request with 2xx, trying them in order. Each
 * request runs on the blocking pool while the coroutine waits for it at most `limit`. A flag
 * shared by the two tells a request that nobody waits for it any more.
 */
#include "installer/src/fetch/source_url.h"

#include <atomic>

namespace installer {
namespace {

base::Result<HeadInfo> head_probe_with(base::http::Client& client, const std::string& url,
                                       const std::atomic<bool>* cancel) {
  base::http::CallOptions options;
  // The request's own bound, apart from the caller's wait: with a `limit` of 3 s the coroutine
  // moves on after 3 s, whatever is left of these 10.
  options.time_limit = std::chrono::seconds(10);
  options.cancel = cancel;
  auto head = client.head(url, options);
  if (!head) return base::err(head.code(), "HEAD " + url + ": " + head.failure().message);
  if (head->status < 200 || head->status > 299) {
    return base::err(base::ErrCode::io, "HEAD " + url + ": HTTP " + std::to_string(head->status));
  }
  return HeadInfo{head->content_length(), head->accepts_byte_ranges()};
}

}  // namespace

base::Result<HeadInfo> head_probe(base::http::Client& client, const std::string& url) {
  return head_probe_with(client, url, nullptr);
}

base::async::Task<std::optional<ResolvedUrl>> resolve_source_url(base::async::Runtime& rt,
                                                                 std::shared_ptr<base::http::Client> client,
                                                                 std::vector<std::string> candidates,
                                                                 std::chrono::nanoseconds limit) {
  for (const std::string& url : candidates) {
    // Shared ownership, as the probe may outlive this pass of the loop; a new flag per URL, so
    // cancelling one probe leaves the next untouched.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto probe = [client, url, cancel] { return head_probe_with(*client, url, cancel.get()); };
    auto waited = rt.blocking(std::move(probe));
    const base::Result<HeadInfo> got = co_await rt.with_timeout(std::move(waited), limit);
    cancel->store(true);  // a probe past its limit runs on in the pool until it sees this
    if (got) co_return ResolvedUrl{url, got->length};
  }
  co_return std::nullopt;
}

}  // namespace installer
