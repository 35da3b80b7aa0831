#pragma once
// Which of an artifact's candidate URLs answers, found by HEAD requests (the download engine
// before a transfer, boot for the sizes the manifest leaves out). A probe is held to the rules of
// the download it prepares (source_rules.h): a candidate that may not be asked is not probed, and
// a redirect to one is not followed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task_runner.h"
#include "base/http/client.h"
#include "base/result.h"

namespace installer {

struct HeadInfo {
  std::optional<std::uint64_t> length;    // Content-Length, read strictly
  bool accepts_ranges = false;            // Accept-Ranges holds "bytes"
  std::optional<std::string> validator;   // resume_validator of the answer
};

inline constexpr std::chrono::seconds kHeadProbeLimit{10};

// The answer's validator (validator.h): its ETag when that is a strong one, else its
// Last-Modified when the answer's Date is at least a second later (a file can change twice within
// the second of its date and keep it; it cannot once that second has passed); nothing when it has
// neither in a usable form.
std::optional<std::string> resume_validator(const base::http::ResponseHead& head);

// What an answer says of its version, measured against `validator`: by its ETag when the
// validator is one, else by its Last-Modified.
enum class AnswerVersion { same, other, unnamed };
AnswerVersion answer_version(const base::http::ResponseHead& head, std::string_view validator);

// One HEAD request with a 10 s limit, for a file with (`checksummed`) or without a SHA-256 to check.
// Fails with the refusal of the URL or of a redirect hop (neither is asked), "HEAD <url>: <client's
// error>" or, for a status outside 200-299, "HEAD <url>: HTTP <status>". Blocks: call it from the
// blocking pool.
base::Result<HeadInfo> head_probe(base::http::Client& client, const std::string& url, bool checksummed);

// The URL that answered, with what its HEAD said (so it is asked once).
struct ResolvedUrl {
  std::string url;
  std::optional<std::uint64_t> length;
  bool accepts_ranges = false;
  std::optional<std::string> validator;
};

// Tries the candidates one after another, each within `limit` (and its own 10 s), measured on the
// client's clock, and gives the first that answered a HEAD probe with its length; nothing when
// none did. A probe that runs out of time is stopped; one the rules refuse counts as not
// answering. Each probe runs on the blocking pool; the client is shared with it.
base::async::Task<std::optional<ResolvedUrl>> resolve_source_url(base::async::TaskRunner& rt,
                                                                 std::shared_ptr<base::http::Client> client,
                                                                 std::vector<std::string> candidates,
                                                                 std::chrono::nanoseconds limit, bool checksummed);

}  // namespace installer
