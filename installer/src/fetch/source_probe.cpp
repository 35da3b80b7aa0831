/*
 * Learns a remote file's length and range support by HEAD, and picks a download source by the same
 * check. The blocking probe makes the request; the two coroutines hand it to the blocking pool and
 * await its result.
 */
#include "installer/src/fetch/source_probe.h"

#include <algorithm>

namespace installer {

base::Result<HeadInfo> head_probe_blocking(base::http::Client& http, const std::string& url,
                                           std::chrono::milliseconds limit) {
  base::http::CallOptions options;
  // The caller's limit can only shorten the wait: 8 s stays 8 s, 30 s becomes 10 s.
  options.time_limit = std::min<std::chrono::milliseconds>(limit, kHeadTimeLimit);
  auto head = http.head(url, options);
  if (!head) return base::err(head.code(), "HEAD " + url + ": " + head.error());
  if (head->status < 200 || head->status > 299) {
    return base::err(base::ErrCode::io, "HEAD " + url + ": HTTP " + std::to_string(head->status));
  }
  return HeadInfo{head->content_length(), head->accepts_byte_ranges()};
}

base::async::Task<base::Result<HeadInfo>> head_probe(FetchContext ctx, std::string url) {
  auto probe = [http = ctx.http, url] { return head_probe_blocking(*http, url); };
  auto r = co_await ctx.runtime.blocking(std::move(probe));
  co_return r;
}

base::async::Task<std::optional<ResolvedSource>> resolve_source_url(FetchContext ctx,
                                                                    std::vector<std::string> candidates,
                                                                    std::chrono::milliseconds limit) {
  for (const auto& url : candidates) {
    auto probe = [http = ctx.http, url, limit] { return head_probe_blocking(*http, url, limit); };
    auto r = co_await ctx.runtime.blocking(std::move(probe));
    // A 2xx answer without a usable length still wins, with `length` empty; a failed probe's
    // message is dropped and the next URL is tried.
    if (r) co_return ResolvedSource{url, r->length};
  }
  co_return std::nullopt;
}

}  // namespace installer
