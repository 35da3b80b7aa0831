#include "app/src/runtime/page_bridge.h"

#include "app/src/runtime/bridge_readers.h"
#include "base/crypto/base64.h"
#include "base/json/text.h"
#include "base/text/strings.h"

namespace app {
namespace {

constexpr auto kPollDeadline = std::chrono::seconds(25);
constexpr std::size_t kMaxPageId = 64;
constexpr std::size_t kHeadBodyLimit = 256 * 1024;
constexpr std::size_t kDataBodyLimit = 32 * 1024 * 1024;
// A poll whose jobs carry more body bytes than this has its reply written as it goes out.
constexpr std::size_t kStreamedReplyFrom = 1024 * 1024;
constexpr std::size_t kBase64Piece = 3 * 256 * 1024;  // body bytes per part: 1 MiB of base64

// A job's members but its body.
nlohmann::json job_fields(const RuntimeJob& job) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : job.headers) headers.push_back(nlohmann::json::array({name, value}));
  return {{"id", job.id}, {"method", job.method}, {"path", job.path}, {"headers", headers}, {"remote", job.remote}};
}

// The poll's reply written part by part: each body's base64 goes out in pieces made from the one
// copy of the body the jobs share, so a large body is never held again as text and as JSON. The
// text is the one json_reply would send ("body" sorts first among the members). False when the
// page did not get all of it.
bool stream_jobs_reply(Request& req, const std::vector<RuntimeJob>& jobs) {
  auto out = req.start_stream(200, "OK",
                              {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}}, true);
  if (!out) return false;
  std::string text = "{\"jobs\":[";
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    text += i == 0 ? "{\"body\":\"" : ",{\"body\":\"";
    const std::string_view body = jobs[i].body;
    for (std::size_t at = 0; at < body.size(); at += kBase64Piece) {
      text += base::crypto::base64_encode(body.substr(at, kBase64Piece));
      if (!out->write_part(std::move(text))) return false;
      text.clear();
    }
    text += "\",";
    text += std::string_view(base::json::compact(job_fields(jobs[i]))).substr(1);
  }
  text += "]}";
  return out->write_part(std::move(text)) && out->finish();
}

}  // namespace

nlohmann::json job_to_json(const RuntimeJob& job) {
  nlohmann::json fields = job_fields(job);
  fields["body"] = base::crypto::base64_encode(job.body);
  return fields;
}

std::string poll_page_id(const std::optional<std::string>& query) {
  auto page = query_param(query, "page");
  if (!page || page->empty() || page->size() > kMaxPageId) return "page";
  return *page;
}

void bridge_next(RuntimeState& state, Request& req, const std::optional<std::string>& query) {
  const std::string page = poll_page_id(query);
  auto jobs = poll_jobs(state, page, state.clock->now() + kPollDeadline, [&req] { return req.peer_closed(); });
  std::vector<std::uint64_t> ids;
  std::size_t body_bytes = 0;
  for (const auto& job : jobs) {
    ids.push_back(job.id);
    body_bytes += job.body.size();
  }
  bool sent = false;
  if (body_bytes > kStreamedReplyFrom) {
    sent = stream_jobs_reply(req, jobs);
  } else {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& job : jobs) list.push_back(job_to_json(job));
    sent = json_reply(req, 200, {{"jobs", std::move(list)}}, {});
  }
  // The page never saw these jobs; hand them to the next poll rather than wait 10 s.
  if (!sent && !ids.empty()) return_unsent_jobs(state, page, ids);
}

void bridge_ack(RuntimeState& state, Request& req, const std::optional<std::string>& body) {
  const BridgeAck ack = read_bridge_ack(body);
  ack_bridge_jobs(state, ack.page, ack.ids);
  json_reply(req, 200, {{"ok", true}}, {});
}

void bridge_answer_part(RuntimeState& state, Request& req, std::string_view method, std::string_view rest) {
  const auto slash = rest.find('/');
  const std::string_view id_text = rest.substr(0, slash);
  const std::string_view part_name = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  const auto id = base::parse_u64_decimal(id_text);
  if (!id) return (void)json_reply(req, 404, {{"error", "no such request"}}, {});
  if (method != "POST") return (void)json_reply(req, 405, {{"error", "method"}}, {});

  AnswerPart part;
  if (part_name == "head") {
    AnswerHead head = read_answer_head(read_body_limited(req.body(), kHeadBodyLimit));
    part = AnswerPart::head(head.status, std::move(head.headers));
  } else if (part_name == "data") {
    auto bytes = read_body_limited(req.body(), kDataBodyLimit);
    if (!bytes) return (void)json_reply(req, 413, {{"error", "chunk too large"}}, {});
    part = AnswerPart::chunk(std::move(*bytes));
  } else if (part_name == "end") {
    part = AnswerPart::end();
  } else {
    return (void)json_reply(req, 404, {{"error", "no such part"}}, {});
  }

  if (deliver_part(state, *id, std::move(part)) == Delivery::gone) return (void)json_reply(req, 410, {{"gone", true}}, {});
  json_reply(req, 200, {{"ok", true}}, {});
}

}  // namespace app
