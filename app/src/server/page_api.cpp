#include "app/src/server/page_api.h"

#include <algorithm>
#include <vector>

#include "app/src/cloud/cloud_relay.h"
#include "app/src/common/log.h"
#include "app/src/keystore/key_store.h"
#include "app/src/server/page_runtime_route.h"
#include "app/src/server/page_text.h"
#include "base/identity.h"
#include "base/text/strings.h"

namespace app {

using base::http::Request;
using nlohmann::json;

namespace {

// Route threads parse JSON, relay bytes and call the cloud's TLS client: nothing deep.
constexpr std::size_t kRouteStack = 512 * 1024;

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void no_such_route(Request& req) { page_json_reply(req, 404, json{{"error", "no such route"}}); }

void flat_token_refusal(Request& req) { page_json_reply(req, 403, json{{"error", "token"}}); }

void nested_token_refusal(Request& req) {
  page_json_reply(req, 403,
                  json{{"error", {{"code", "token"}, {"message", "this route answers the app's own page only"}}}});
}

std::string text_member(const json& body, const char* name) {
  if (!body.is_object()) return {};
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t count_member(const json& body, const char* name) {
  if (!body.is_object()) return 0;
  auto it = body.find(name);
  return it != body.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// Deepest nesting of arrays and objects in `text`, counted outside strings, before anything is built.
int nesting_depth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Blank in the sense the key store trims by (Unicode white space), so the log says what it did.
bool has_non_blank(std::string_view s) { return !base::trim_unicode(s).empty(); }

void route_cloud(const PageServerState& state, std::unique_ptr<Request> req, const std::string& rest,
                 std::optional<std::string> query) {
  const std::size_t slash = rest.find('/');
  std::string provider = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : "/" + rest.substr(slash + 1);
  auto call = std::make_shared<CloudRelayCall>(
      CloudRelayCall{std::move(req), std::move(provider), std::move(path), std::move(query), state.cloud});
  if (!state.route_threads->submit([call] { relay_cloud_call(std::move(*call)); })) {
    cloud_error_reply(*call->request, 503, "cloud_busy", "too many cloud calls in flight from this app");
  }
}

void route_diag(const PageServerState& state, Request& req) {
  json report = read_json_body(req, kDiagBodyLimit).value_or(json(nullptr));
  logf("page: {}", compact(report));
  if (report.is_object() && report.contains("selftest")) state.app_state->page_selftest_reported.store(true);
  page_json_reply(req, 200, json{{"ok", true}});
}

void route_keys_set(const PageServerState& state, Request& req) {
  auto body = read_json_body(req, kKeysBodyLimit);
  if (!body) {
    page_json_reply(req, 400, json{{"error", "body"}});
    return;
  }
  const std::string provider = text_member(*body, "provider");
  const std::string value = text_member(*body, "value");
  auto providers = key_store_set(*state.cloud->key_store, provider, value);
  if (!providers) {
    page_json_reply(req, 400, json{{"error", providers.error()}});
    return;
  }
  logf("keys: {} {}", provider, has_non_blank(value) ? "stored" : "cleared");
  page_json_reply(req, 200, json{{"ok", true}, {"providers", *providers}});
}

void route_activity(const PageServerState& state, Request& req) {
  auto body = read_json_body(req, kActivityBodyLimit);
  if (!body) {
    page_json_reply(req, 400, json{{"error", "body"}});
    return;
  }
  const ActivityBeacon beacon = parse_activity_beacon(*body);
  set_activity(state.app_state->activity, beacon.busy, beacon.running, beacon.queued);
  page_json_reply(req, 200, json{{"awake", idle_sleep_held(state.app_state->activity)}, {"ok", true}});
}

bool is_runtime_route(const std::string& route) {
  return route == "runtime" || route.rfind("runtime/", 0) == 0 || route.rfind("bridge/", 0) == 0;
}

// A runtime or bridge route on a route thread of its own; then, while the page asks again at
// once on the same connection (the parts of an answer, posted one after another), its next
// requests here, on this thread, which is free again.
void run_runtime_routes(const std::shared_ptr<const PageServerState>& state, std::unique_ptr<Request> req,
                        std::string method, std::string route, std::optional<std::string> query) {
  bool first = true;  // checked by handle_page_api already
  base::http::serve_follow_ups(std::move(req), [&](std::unique_ptr<Request>& r) {
    if (!first) {
      PageTarget target = split_page_target(r->target());
      const bool runtime_route = page_host_ok(r->headers(), state->page_port) &&
                                 target.path.rfind("/__qb/", 0) == 0 && is_runtime_route(target.path.substr(6)) &&
                                 page_token_ok(state->page_token, r->headers());
      if (!runtime_route) {
        handle_page_request(state, std::move(r));
        return false;
      }
      method = r->method();
      route = target.path.substr(6);
      query = std::move(target.query);
    }
    first = false;
    handle_page_runtime_route(state->runtime, *r, method, route, query);
    return true;
  });
}

void route_keys_list(const PageServerState& state, Request& req) {
  const auto& error = state.cloud->key_store_error;
  page_json_reply(req, 200,
                  json{{"providers", providers_with_keys(*state.cloud->key_store)},
                       {"store_error", error ? json(*error) : json(nullptr)}});
}

}  // namespace

std::shared_ptr<base::ThreadPool> make_route_threads() {
  base::ThreadPool::Options o;
  o.stack_bytes = kRouteStack;
  o.name = "qb-route";
  o.on_error = [](std::string_view what) { logf("page: a route thread failed: {}", what); };
  return std::make_shared<base::ThreadPool>(std::move(o));
}

bool page_token_ok(std::string_view token, const base::http::HeaderList& headers) {
  for (const auto& h : headers) {
    if (!base::iequals_ascii(h.name, "X-QB-Mac-Token")) continue;
    return base::tokens_equal(h.value, token);  // timing says nothing about the token
  }
  return false;
}

std::optional<json> read_json_body(Request& req, std::size_t limit) {
  const auto body = base::http::read_body_prefix(req.body(), limit);
  if (body.failed || nesting_depth(body.bytes) > kPageJsonDepth) return std::nullopt;
  json value = json::parse(body.bytes, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

void page_json_reply(Request& req, std::uint16_t status, const json& value) {
  page_text_reply(req, status, "application/json; charset=utf-8", compact(value),
                  {static_header("Cache-Control", "no-store")});
}

ActivityBeacon parse_activity_beacon(const json& body) {
  ActivityBeacon b;
  if (body.is_object()) {
    auto busy = body.find("busy");
    b.busy = busy != body.end() && busy->is_boolean() && busy->get<bool>();
  }
  b.running = count_member(body, "running");
  b.queued = count_member(body, "queued");
  return b;
}

void handle_page_api(const std::shared_ptr<const PageServerState>& state, std::unique_ptr<Request> req,
                     const std::string& method, const std::string& route, std::optional<std::string> query) {
  const bool token = page_token_ok(state->page_token, req->headers());

  if (route.rfind("cloud/", 0) == 0) {
    if (!token) return nested_token_refusal(*req);
    route_cloud(*state, std::move(req), route.substr(6), std::move(query));
    return;
  }
  if (is_runtime_route(route)) {
    if (!token) return nested_token_refusal(*req);
    auto request = std::make_shared<std::unique_ptr<Request>>(std::move(req));
    const bool started = state->route_threads->submit([state, request, method, route,
                                                       query = std::move(query)]() mutable {
      run_runtime_routes(state, std::move(*request), std::move(method), std::move(route), std::move(query));
    });
    // Without a thread the request is answered as dropped requests are (500).
    if (!started) request->reset();
    return;
  }

  if (method == "POST") {
    if (route == "diag" || route == "keys" || route == "activity") {
      if (!token) return flat_token_refusal(*req);
      // These read a body: on a thread of their own, so that a body that never comes holds no
      // page-server thread.
      auto request = std::make_shared<std::unique_ptr<Request>>(std::move(req));
      const bool started = state->route_threads->submit([state, request, route] {
        Request& r = **request;
        if (route == "diag") return route_diag(*state, r);
        if (route == "keys") return route_keys_set(*state, r);
        route_activity(*state, r);
      });
      if (!started) request->reset();  // answered as dropped requests are (500)
      return;
    }
    return no_such_route(*req);
  }
  if (method == "GET") {
    if (route == "blank") {
      page_text_reply(*req, 200, "text/html; charset=utf-8", std::string(kBlankPage),
                      {static_header("Cache-Control", "no-store")});
      return;
    }
    if (route == "system") return page_json_reply(*req, 200, serialize_system_facts(state->app_state->facts));
    if (route == "memory") return page_json_reply(*req, 200, serialize_memory_pressure(memory_pressure()));
    if (route == "ping") {
      return page_json_reply(*req, 200, json{{"app", base::kAppBundleId}, {"version", base::kAppVersion}});
    }
    if (route == "keys") {
      if (!token) return flat_token_refusal(*req);
      return route_keys_list(*state, *req);
    }
  }
  no_such_route(*req);
}

}  // namespace app
