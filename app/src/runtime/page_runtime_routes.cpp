/*
 * Answers the page's runtime and bridge requests. handle_page_runtime_route finds the row for the
 * method and route, reads the body if the row asks for it, and runs the handler, which writes the
 * reply itself. The bridge handlers pass on to the page bridge; the check handler runs
 * check_runtime_key, which looks at the listener and the key first and only then sends a real
 * request to the Runtime API. Its findings travel as JSON under status 200, so a failed check is
 * not an HTTP error.
 */
#include "app/src/runtime/page_runtime_routes.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/src/runtime/bridge_readers.h"
#include "app/src/runtime/listeners.h"
#include "app/src/runtime/page_bridge.h"
#include "app/src/runtime/runtime_client.h"
#include "app/src/runtime/runtime_routes.h"
#include "base/text/strings.h"

namespace app {
namespace {

constexpr std::size_t kAckBodyLimit = 64 * 1024;
// Both the table's last row and bridge_part_route use it: a route that reaches that handler begins
// with this text, so cutting its length off stays in range.
constexpr std::string_view kBridgePrefix = "bridge/";

// `state` is the broad outcome and `code` the exact cause: "misconfigured" covers several codes.
// `matches` is reported beside them and does not follow from either.
nlohmann::json check_reply(const char* state, const std::string& code, bool matches, const std::string& detail) {
  return {{"code", code}, {"detail", detail}, {"state", state}, {"token_matches_current", matches}};
}

// The Runtime refused the window's key.
nlohmann::json mismatch_reply(bool matches) {
  return check_reply("unauthorized", "runtime_token_mismatch", matches,
                     matches ? "The Runtime refused its own current key. Restart Quellbrook; if it repeats, send "
                               "Copy diagnostics to support."
                             : "The key this window shows is not the key the Runtime checks. Reopen the Console to "
                               "load the current key, then copy it again.");
}

Handled check_route(RuntimeCall& call) {
  json_reply(call.req, 200, check_runtime_key(call.state, read_check_token(call.body)), call.extra);
  return Handled::answered;
}

// The reply carries the current API key in full, so this route depends on the page token having
// been checked before it runs.
Handled summary_route(RuntimeCall& call) {
  RuntimeState& state = call.state;
  json_reply(call.req, 200,
             {{"hotspot", runtime_status(state)},
              {"object", "runtime"},
              {"port", state.port},
              {"token", current_api_key(state)},
              {"url", fmt::format("http://127.0.0.1:{}", state.port)}},
             call.extra);
  return Handled::answered;
}

Handled bridge_next_route(RuntimeCall& call) {
  bridge_next(call.state, call.req, call.query);
  return Handled::answered;
}

Handled bridge_ack_route(RuntimeCall& call) {
  bridge_ack(call.state, call.req, call.body);
  return Handled::answered;
}

// "bridge/17/head" is passed on as "17/head". The row has no body reader because
// bridge_answer_part picks the limit by part, and the id and method are checked before anything is
// read.
Handled bridge_part_route(RuntimeCall& call) {
  bridge_answer_part(call.state, call.req, call.method, call.route.substr(kBridgePrefix.size()));
  return Handled::answered;
}

using base::route::exact;
using base::route::prefix;
using PageRuntimeRoute = base::route::Route<RuntimeHandler, BodyArgs>;

// Method and route compared exactly, first match wins; every route runs on the page-route
// thread that took the request.
constexpr PageRuntimeRoute kPageRuntimeRoutes[] = {
    {.on = exact("POST", "runtime/token/rotate"), .handler = rotate_key_route},
    {.on = exact("POST", "runtime/hotspot"), .args = body_up_to<kSmallBodyLimit>, .handler = hotspot_switch_route},
    {.on = exact("POST", "bridge/ack"), .args = body_up_to<kAckBodyLimit>, .handler = bridge_ack_route},
    {.on = exact("POST", "runtime/check"), .args = body_up_to<kSmallBodyLimit>, .handler = check_route},
    {.on = exact("GET", "runtime"), .handler = summary_route},
    {.on = exact("GET", "runtime/hotspot"), .handler = hotspot_status_route},
    {.on = exact("GET", "runtime/connect"), .handler = connect_info_route},
    {.on = exact("GET", "bridge/next"), .handler = bridge_next_route},
    // Any other bridge route is an answer part, whatever its method (bridge/<id>/<part>).
    {.on = prefix("", kBridgePrefix), .handler = bridge_part_route},
};
// The order of the rows matters: with the prefix row first, bridge/next and bridge/ack would be
// taken for answer parts and get 404, as "next" and "ack" are no ids. A POST to bridge/next does
// end there.
constexpr base::route::Table kPageRuntimeTable{kPageRuntimeRoutes};

}  // namespace

// Goes from local causes to remote ones and returns at the first that applies, so the reply names
// the nearest problem. `matches` is worked out once, before the request, against the key current
// at that moment.
nlohmann::json check_runtime_key(RuntimeState& state, const std::string& window_key) {
  const std::string key(base::trim_unicode(window_key));
  const std::uint16_t port = state.port;
  const auto status = runtime_status(state);
  const std::string current = current_api_key(state);
  // An empty window key counts as no match whatever the current key is.
  const bool matches = !key.empty() && base::tokens_equal(key, current);

  const auto listening = status.find("loopback_listening");
  // A missing or non-true member counts as not listening. This comes before the request because
  // another program holding the port could answer it.
  if (listening == status.end() || *listening != true) {
    const auto e = status.find("loopback_error");
    const std::string error =
        e != status.end() && e->is_string() ? e->get<std::string>() : std::string("the port could not be opened");
    return check_reply("misconfigured", "runtime_not_listening", matches,
                       fmt::format("The Runtime is not listening on 127.0.0.1:{} ({}). Quit the program holding the "
                                   "port, or relaunch with QB_MAC_RUNTIME_PORT set to another port.",
                                   port, error));
  }
  // These two texts are treated like an empty key, and the reply says false without regard to
  // `matches`.
  if (key.empty() || key == "in-tab" || key == "rt-local") {
    return check_reply("misconfigured", "runtime_token_not_loaded", false,
                       "This window has no Runtime API key loaded. Reopen the Console; if it stays empty, restart "
                       "Quellbrook.");
  }

  // Such a key cannot be the Runtime's, and written into the request it would add lines of its own.
  if (std::any_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return mismatch_reply(matches);
  }

  OwnRuntimeCall models;
  models.path = "/v1/models";
  models.key = key;
  models.user_agent = "quellbrook-connection-check";
  auto answer = call_own_runtime(port, models);
  if (!answer) {
    return check_reply("unreachable", "runtime_unreachable", matches,
                       fmt::format("Nothing answered on 127.0.0.1:{} ({}). Restart Quellbrook.", port, answer.error()));
  }
  const auto code = answer->status;
  // Has to come before the plain 401 below: the marker in the body tells this Runtime's refusal
  // from another program's. Without it each refused key would be blamed on a second listener.
  if (code == 401 && answer->body.find("corvantis-runtime") != std::string::npos) return mismatch_reply(matches);
  if (code == 401) {
    return check_reply("misconfigured", "runtime_other_listener", matches,
                       fmt::format("Something other than this Quellbrook answered 401 on 127.0.0.1:{}: an older "
                                   "Quellbrook, a second instance, or another program. Quit it, then restart "
                                   "Quellbrook.",
                                   port));
  }
  if (code == 200) {
    const ModelCount listed = read_model_list(answer->body);
    // Passes true instead of `matches`: a 200 is taken as proof that the key works, even if the
    // comparison above said otherwise.
    return check_reply("connected", "ok", true,
                       fmt::format("GET /v1/models on 127.0.0.1:{} answered 200 with {} models ({} corvantis modes). "
                                   "Apps can use this URL and key.",
                                   port, listed.models, listed.corvantis));
  }
  // Any other status lands here; 503 gives the code "http_503".
  return check_reply("misconfigured", fmt::format("http_{}", code), matches,
                     fmt::format("GET /v1/models on 127.0.0.1:{} answered HTTP {}.", port, code));
}

void handle_page_runtime_route(RuntimeState& state, Request& req, const std::string& method,
                               const std::string& route, const std::optional<std::string>& query) {
  // A known route with the wrong method finds no row either, so POST runtime/connect gets 404, not
  // 405.
  const PageRuntimeRoute* found = kPageRuntimeTable.find(method, route);
  if (!found) return (void)json_reply(req, 404, {{"error", "no such route"}}, {});
  const HeaderPairs none;
  RuntimeCall call{state, req, none, method, route, query};
  // Rows without a reader leave the body untouched, which the answer parts need since they read it
  // themselves.
  if (found->args) call.body = found->args(req);
  found->handler(call);
}

}  // namespace app
