#include "app/src/server/page_api.h"

#include <algorithm>
#include <vector>

#include "app/src/cloud/cloud_relay.h"
#include "app/src/common/log.h"
#include "app/src/keystore/key_store.h"
#include "app/src/runtime/page_runtime_routes.h"
#include "app/src/server/page_text.h"
#include "base/http/target.h"
#include "base/identity.h"
#include "base/json/text.h"
#include "base/route/route_table.h"
#include "base/text/strings.h"

namespace app {

using base::http::Request;
using nlohmann::json;

namespace {

// Route threads parse JSON, relay bytes and call the cloud's TLS client: nothing deep.
constexpr std::size_t kRouteStack = 512 * 1024;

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

// Blank in the sense the key store trims by (Unicode white space), so the log says what it did.
bool has_non_blank(std::string_view s) { return !base::trim_unicode(s).empty(); }

// The route's arguments and the request, as the table's dispatcher hands them over.
struct PageCall {
  std::shared_ptr<const PageServerState> state;
  std::unique_ptr<Request> req;
  std::string method;
  std::string route;  // the path after "/__qb/", not decoded
  std::optional<std::string> query;
  std::optional<json> body = {};  // what the route's argument reader read
};
using PageHandler = void (*)(PageCall&);
using PageArgs = std::optional<json> (*)(Request&);

template <std::size_t Limit>
std::optional<json> json_body(Request& req) {
  return read_json_body(req, Limit);
}

// Provider and provider path from the text after "cloud/": split at its first "/".
void route_cloud(PageCall& call) {
  const std::string rest = call.route.substr(std::string_view("cloud/").size());
  const std::size_t slash = rest.find('/');
  relay_cloud_call(CloudRelayCall{std::move(call.req), rest.substr(0, slash),
                                  slash == std::string::npos ? "/" : "/" + rest.substr(slash + 1),
                                  std::move(call.query), call.state->cloud});
}

// An unreadable report is logged as null and answered like any other.
void route_diag(PageCall& call) {
  const json report = call.body.value_or(json(nullptr));
  logf("page: {}", base::json::compact(report));
  if (report.is_object() && report.contains("selftest")) call.state->app_state->page_selftest_reported.store(true);
  page_json_reply(*call.req, 200, json{{"ok", true}});
}

void route_keys_set(PageCall& call) {
  if (!call.body) return page_json_reply(*call.req, 400, json{{"error", "body"}});
  const std::string provider = text_member(*call.body, "provider");
  const std::string value = text_member(*call.body, "value");
  auto providers = key_store_set(*call.state->cloud->key_store, provider, value);
  if (!providers) return page_json_reply(*call.req, 400, json{{"error", providers.error()}});
  logf("keys: {} {}", provider, has_non_blank(value) ? "stored" : "cleared");
  page_json_reply(*call.req, 200, json{{"ok", true}, {"providers", *providers}});
}

void route_activity(PageCall& call) {
  if (!call.body) return page_json_reply(*call.req, 400, json{{"error", "body"}});
  const ActivityBeacon beacon = parse_activity_beacon(*call.body);
  ActivityState& activity = call.state->app_state->activity;
  set_activity(activity, beacon.busy, beacon.running, beacon.queued);
  page_json_reply(*call.req, 200, json{{"awake", idle_sleep_held(activity)}, {"ok", true}});
}

void route_blank(PageCall& call) {
  page_text_reply(*call.req, 200, "text/html; charset=utf-8", std::string(kBlankPage),
                  {static_header("Cache-Control", "no-store")});
}

void route_system(PageCall& call) {
  page_json_reply(*call.req, 200, serialize_system_facts(call.state->app_state->facts));
}

void route_memory(PageCall& call) { page_json_reply(*call.req, 200, serialize_memory_pressure(memory_pressure(call.state->app_state->env.sysctl()))); }

void route_ping(PageCall& call) {
  page_json_reply(*call.req, 200, json{{"app", base::kAppBundleId}, {"version", base::kAppVersion}});
}

void route_keys_list(PageCall& call) {
  const auto& cloud = *call.state->cloud;
  page_json_reply(*call.req, 200,
                  json{{"providers", providers_with_keys(*cloud.key_store)},
                       {"store_error", cloud.key_store_error ? json(*cloud.key_store_error) : json(nullptr)}});
}

void route_runtime(PageCall& call);

// Who may call a route: anyone, or the page with its token (a refusal in the flat form
// {"error": "token"}, or the nested one of the cloud, runtime and bridge routes).
enum class PageAccess { anyone, token, token_nested };
// Where a route runs: on the page-server thread that took it, or on a route thread of its own
// (long polls, relays, key checks), with the answer when no thread can be had (nothing: the
// dropped request is answered 500).
struct PageThread {
  bool own = false;
  void (*busy)(Request&) = nullptr;
};
constexpr PageThread kInPlace{};
constexpr PageThread kOwnThread{.own = true, .busy = nullptr};

using base::route::exact;
using base::route::prefix;
using PageRoute = base::route::Route<PageHandler, PageArgs, PageAccess, PageThread>;

// First match wins; anything else is 404 "no such route".
constexpr PageRoute kPageRoutes[] = {
    {.on = prefix("", "cloud/"),
     .access = PageAccess::token_nested,
     .thread = {.own = true, .busy = cloud_busy_reply},
     .handler = route_cloud},
    {.on = exact("", "runtime"), .access = PageAccess::token_nested, .thread = kOwnThread, .handler = route_runtime},
    {.on = prefix("", "runtime/"), .access = PageAccess::token_nested, .thread = kOwnThread, .handler = route_runtime},
    {.on = prefix("", "bridge/"), .access = PageAccess::token_nested, .thread = kOwnThread, .handler = route_runtime},
    // Routes that read a body run on a thread of their own.
    {.on = exact("POST", "diag"),
     .access = PageAccess::token,
     .thread = kOwnThread,
     .args = json_body<kDiagBodyLimit>,
     .handler = route_diag},
    {.on = exact("POST", "keys"),
     .access = PageAccess::token,
     .thread = kOwnThread,
     .args = json_body<kKeysBodyLimit>,
     .handler = route_keys_set},
    {.on = exact("POST", "activity"),
     .access = PageAccess::token,
     .thread = kOwnThread,
     .args = json_body<kActivityBodyLimit>,
     .handler = route_activity},
    {.on = exact("GET", "blank"), .handler = route_blank},
    {.on = exact("GET", "system"), .handler = route_system},
    {.on = exact("GET", "memory"), .handler = route_memory},
    {.on = exact("GET", "ping"), .handler = route_ping},
    {.on = exact("GET", "keys"), .access = PageAccess::token, .handler = route_keys_list},
};
constexpr base::route::Table kPageTable{kPageRoutes};

bool is_runtime_route(std::string_view method, std::string_view route) {
  const PageRoute* r = kPageTable.find(method, route);
  return r && r->handler == route_runtime;
}

// A runtime or bridge route on its route thread; then, while the page asks again at once on the
// same connection (the parts of an answer, posted one after another), its next requests here, on
// this thread, which is free again.
void route_runtime(PageCall& call) {
  const auto& state = call.state;
  bool first = true;  // checked by the dispatcher already
  base::http::serve_follow_ups(std::move(call.req), [&](std::unique_ptr<Request>& r) {
    if (!first) {
      base::http::Target target = base::http::split_target(r->target());
      const bool runtime_route = base::http::loopback_host_ok(r->headers(), state->page_port) &&
                                 target.path.rfind("/__qb/", 0) == 0 &&
                                 is_runtime_route(r->method(), std::string_view(target.path).substr(6)) &&
                                 page_token_ok(state->page_token, r->headers());
      if (!runtime_route) {
        handle_page_request(state, std::move(r));
        return false;
      }
      call.method = r->method();
      call.route = target.path.substr(6);
      call.query = std::move(target.query);
    }
    first = false;
    handle_page_runtime_route(*state->runtime, *r, call.method, call.route, call.query);
    return true;
  });
}

}  // namespace

std::shared_ptr<base::ThreadPool> make_route_threads() {
  base::ThreadPool::Options o;
  o.stack_bytes = kRouteStack;
  o.name = "qb-route";
  o.on_error = [](std::string_view what) { logf("page: a route thread failed: {}", what); };
  return std::make_shared<base::ThreadPool>(std::move(o));
}

std::optional<json> read_json_body(Request& req, std::size_t limit) {
  const auto body = base::http::read_body_prefix(req.body(), limit);
  if (body.failed) return std::nullopt;
  return parse_page_json(body.bytes);
}

void page_json_reply(Request& req, std::uint16_t status, const json& value) { json_reply(req, status, value, {}); }

void handle_page_api(const std::shared_ptr<const PageServerState>& state, std::unique_ptr<Request> req,
                     const std::string& method, const std::string& route, std::optional<std::string> query) {
  const PageRoute* found = kPageTable.find(method, route);
  if (!found) return no_such_route(*req);
  if (found->access != PageAccess::anyone && !page_token_ok(state->page_token, req->headers())) {
    return found->access == PageAccess::token ? flat_token_refusal(*req) : nested_token_refusal(*req);
  }
  auto call = std::make_shared<PageCall>(PageCall{state, std::move(req), method, route, std::move(query)});
  // The body is read where the route runs: a body that never comes holds no page-server thread.
  auto run = [call, found] {
    if (found->args) call->body = found->args(*call->req);
    found->handler(*call);
  };
  if (!found->thread.own) return run();
  if (!state->route_threads->submit(run) && found->thread.busy && call->req) found->thread.busy(*call->req);
}

}  // namespace app
