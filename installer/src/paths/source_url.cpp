/*
 * Finds out by HEAD requests which candidate URL answers, and what the answer says of length,
 * ranges and version. resolve_source_url runs head_probe_within on the blocking pool for one
 * candidate at a time; the probe applies the source rules, sends the request through a ProbeSink
 * and condenses the kept head into a HeadInfo. resume_validator picks the text that names a
 * version, and answer_version measures another answer against such a text.
 */
#include "installer/src/paths/source_url.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "installer/src/paths/source_rules.h"
#include "installer/src/paths/validator.h"

namespace installer {
namespace {

// Keeps the last response head it is handed and discards body bytes; the redirect rule and the
// stored refusal come from RuledSink.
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
  // Looked at before the status, so that a call stopped by the sink reports the refusal itself and
  // not a general HEAD error.
  if (sink.failure) return *sink.failure;
  if (!s) return base::err(s.code(), "HEAD " + url + ": " + s.error());
  if (sink.head.status < 200 || sink.head.status > 299) {
    return base::err(base::ErrCode::io, "HEAD " + url + ": HTTP " + std::to_string(sink.head.status));
  }
  return HeadInfo{sink.head.content_length(), sink.head.accepts_byte_ranges(), resume_validator(sink.head)};
}

// Seconds since 1970 of an HTTP-date in its preferred form ("Sun, 06 Nov 1994 08:49:37 GMT");
// nothing for any other text. The obsolete forms are not read: a date in one of them then vouches
// for no version, and a download that needs one starts over.
std::optional<std::int64_t> http_date_seconds(std::string_view t) {
  // The length is tested first, so the indexing and the substr calls after it stay in range.
  if (t.size() != 29 || t.substr(3, 2) != ", " || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' ||
      t[22] != ':' || t.substr(25) != " GMT") {
    return std::nullopt;
  }
  constexpr std::string_view kDays = "MonTueWedThuFriSatSun";
  constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::size_t day_name = kDays.find(t.substr(0, 3));
  const std::size_t month = kMonths.find(t.substr(8, 3));
  // A name counts only at a multiple of 3: "Nov" is found at 30, giving month 30 / 3 + 1 = 11,
  // while "onT" is found at 1 and refused.
  if (day_name == std::string_view::npos || day_name % 3 != 0 || month == std::string_view::npos || month % 3 != 0) {
    return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t len) -> int {
    int n = 0;
    for (const char c : t.substr(at, len)) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const int day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
            second = number(23, 2);
  // An unreadable day becomes 0, which ymd.ok() refuses just as it refuses 30 February.
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month / 3 + 1),
                                        std::chrono::day(day < 0 ? 0 : day)};
  // Second 60 is let through, as a leap second is written; it counts as second 0 of the next
  // minute.
  if (year < 0 || day < 0 || !ymd.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 60) {
    return std::nullopt;
  }
  const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // The date 06 Nov 1994 08:49:37 gives 9075 * 86400 + 31777 = 784111777.
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace

std::optional<std::string> resume_validator(const base::http::ResponseHead& head) {
  // A weak ETag ("W/...") never matches in If-Range; an unquoted one is not an ETag.
  if (const auto etag = head.header("ETag")) {
    // The size test keeps a lone quote from serving as both the opening and the closing one.
    if (etag->size() >= 2 && etag->front() == '"' && etag->back() == '"' && is_validator_text(*etag)) {
      return std::string(*etag);
    }
  }
  const auto date = head.header("Last-Modified");
  if (!date || !is_validator_text(*date)) return std::nullopt;
  const auto modified = http_date_seconds(*date);
  const auto answered = http_date_seconds(head.header("Date").value_or(""));
  // A file dated 08:49:37 needs an answer dated 08:49:38 or later; an equal or earlier Date gives
  // no validator.
  if (!modified || !answered || *answered < *modified + 1) return std::nullopt;
  return std::string(*date);
}

AnswerVersion answer_version(const base::http::ResponseHead& head, std::string_view validator) {
  // The opening quote tells the two kinds apart, since resume_validator returns an ETag with its
  // quotes and a date starts with a day name.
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
    // The probe holds its own copies of the URL and the client pointer, so it uses nothing from
    // this coroutine's frame. A failed probe's error is dropped and the next candidate gets the
    // full limit again.
    const base::Result<HeadInfo> got = co_await rt.blocking(std::move(probe));
    if (got) co_return ResolvedUrl{url, got->length, got->accepts_ranges, got->validator};
  }
  co_return std::nullopt;
}

}  // namespace installer
