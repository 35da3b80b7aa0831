#include "app/src/runtime/page_bridge.h"

#include "app/src/runtime/bridge_readers.h"
#include "base/crypto/base64.h"
#include "base/text/strings.h"

namespace app {
namespace {

constexpr auto kPollDeadline = std::chrono::seconds(25);
constexpr std::size_t kMaxPageId = 64;
constexpr std::size_t kHeadBodyLimit = 256 * 1024;
constexpr std::size_t kDataBodyLimit = 32 * 1024 * 1024;

}  // namespace

nlohmann::json job_to_json(const RuntimeJob& job) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : job.headers) headers.push_back(nlohmann::json::array({name, value}));
  return {{"id", job.id},       {"method", job.method},       {"path", job.path},
          {"headers", headers}, {"body", base::crypto::base64_encode(job.body)}, {"remote", job.remote}};
}

std::string poll_page_id(const std::optional<std::string>& query) {
  auto page = query_param(query, "page");
  if (!page || page->empty() || page->size() > kMaxPageId) return "page";
  return *page;
}

void bridge_next(RuntimeState& state, Request& req, const std::optional<std::string>& query) {
  const std::string page = poll_page_id(query);
  auto jobs = poll_jobs(state, page, state.clock->now() + kPollDeadline, [&req] { return req.peer_closed(); });
  nlohmann::json list = nlohmann::json::array();
  std::vector<std::uint64_t> ids;
  for (const auto& job : jobs) {
    list.push_back(job_to_json(job));
    ids.push_back(job.id);
  }
  if (!json_reply(req, 200, {{"jobs", std::move(list)}}, {}) && !ids.empty()) {
    // The page never saw these jobs; hand them to the next poll rather than wait 10 s.
    return_unsent_jobs(state, page, ids);
  }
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
