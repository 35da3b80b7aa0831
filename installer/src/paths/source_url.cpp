#include "installer/src/paths/source_url.h"

#include <algorithm>

#include "installer/src/paths/source_rules.h"
#include "installer/src/paths/validator.h"

namespace installer {
namespace {

class ProbeSink final : public RuledSink {
 public:
  using RuledSink::RuledSink;
  bool on_head(const base::http::ResponseHead& h) override {
    head = h;
    return true;
  }
  bool on_data(std::string_view) override { return true; }
  base::http::ResponseHead head;
};

base::Result<HeadInfo> head_probe_within(base::http::Client& client, const std::string& url,
                                         std::chrono::nanoseconds limit, bool checksummed) {
  if (auto refused = refuse_source(url, checksummed)) return *refused;
  base::http::ClientRequest request;
  request.method = "HEAD";
  request.url = url;
  request.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<std::chrono::nanoseconds>(limit, kHeadProbeLimit));
  ProbeSink sink(checksummed);
  const base::Status s = client.exchange(request, sink);
  if (sink.failure) return *sink.failure;
  if (!s) return base::err(s.code(), "HEAD " + url + ": " + s.error());
  if (sink.head.status < 200 || sink.head.status > 299) {
    return base::err(base::ErrCode::io, "HEAD " + url + ": HTTP " + std::to_string(sink.head.status));
  }
  return HeadInfo{sink.head.content_length(), sink.head.accepts_byte_ranges(), resume_validator(sink.head)};
}

}  // namespace

std::optional<std::string> resume_validator(const base::http::ResponseHead& head) {
  // A weak ETag ("W/...") never matches in If-Range; an unquoted one is not an ETag.
  if (const auto etag = head.header("ETag")) {
    if (etag->size() >= 2 && etag->front() == '"' && etag->back() == '"' && is_validator_text(*etag)) {
      return std::string(*etag);
    }
  }
  const auto date = head.header("Last-Modified");
  if (!date || !is_validator_text(*date)) return std::nullopt;
  const auto modified = http_date_seconds(*date);
  const auto answered = http_date_seconds(head.header("Date").value_or(""));
  if (!modified || !answered || *answered < *modified + 1) return std::nullopt;
  return std::string(*date);
}

AnswerVersion answer_version(const base::http::ResponseHead& head, std::string_view validator) {
  const bool etag = validator.starts_with('"');
  const auto named = head.header(etag ? "ETag" : "Last-Modified");
  if (!named) return AnswerVersion::unnamed;
  return *named == validator ? AnswerVersion::same : AnswerVersion::other;
}

base::Result<HeadInfo> head_probe(base::http::Client& client, const std::string& url, bool checksummed) {
  return head_probe_within(client, url, kHeadProbeLimit, checksummed);
}

base::async::Task<std::optional<ResolvedUrl>> resolve_source_url(base::async::TaskRunner& rt,
                                                                 std::shared_ptr<base::http::Client> client,
                                                                 std::vector<std::string> candidates,
                                                                 std::chrono::nanoseconds limit, bool checksummed) {
  for (const std::string& url : candidates) {
    // The deadline is the probe's own time limit, measured by the client on the same clock: a
    // probe that runs out ends there, and no timer races the request it guards.
    auto probe = [client, url, limit, checksummed] { return head_probe_within(*client, url, limit, checksummed); };
    const base::Result<HeadInfo> got = co_await rt.blocking(std::move(probe));
    if (got) co_return ResolvedUrl{url, got->length, got->accepts_ranges, got->validator};
  }
  co_return std::nullopt;
}

}  // namespace installer
