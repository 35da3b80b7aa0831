#pragma once
// The page side of the job queue: the engine page long-polls bridge/next for jobs, acknowledges
// them on bridge/ack and posts each answer in parts to bridge/<id>/<head|data|end>. Each route
// runs on a page-route thread of its own and answers its request itself.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/src/runtime/job_queue.h"
#include "app/src/runtime/replies.h"
#include "app/src/runtime/runtime_state.h"

namespace app {

// A job as the page receives it: id, method, path, headers as [name, value] pairs, body in
// padded standard base64, remote.
nlohmann::json job_to_json(const RuntimeJob& job);

// The page id of a bridge/next query: its "page" parameter, or "page" when that is missing,
// empty or longer than 64 bytes.
std::string poll_page_id(const std::optional<std::string>& query);

// The bridge routes; `body` is the ack's body as read (at most 64 KiB), `rest` the route after
// "bridge/".
void bridge_next(RuntimeState& state, Request& req, const std::optional<std::string>& query);
void bridge_ack(RuntimeState& state, Request& req, const std::optional<std::string>& body);
void bridge_answer_part(RuntimeState& state, Request& req, std::string_view method, std::string_view rest);

}  // namespace app
