#include "app/src/runtime/api_request.h"

#include "app/src/common/log.h"
#include "app/src/runtime/auth.h"
#include "app/src/runtime/job_queue.h"
#include "app/src/runtime/job_relay.h"
#include "app/src/runtime/listeners.h"
#include "app/src/runtime/runtime_routes.h"
#include "base/fs/atomic_file.h"
#include "base/http/target.h"
#include "base/json/text.h"
#include "base/sync/admission.h"
#include "base/text/strings.h"

namespace app {
namespace {

constexpr std::size_t kRequestStack = 2 * base::kMiB;
constexpr std::uint64_t kMaxInFlight = 64;
constexpr std::size_t kMaxConnectPageBytes = 16 * base::kMiB;
constexpr std::size_t kJobBodyLimit = 32 * 1024 * 1024;
// How long a body waits for room among the bodies held (RuntimeState::body_budget) before its
// request is refused as busy, and when the caller may try again.
constexpr auto kBodyRoomWait = std::chrono::seconds(5);
constexpr const char* kBusyRetryAfter = "1";

void busy_reply(Request& req, const ApiRequestContext& ctx) {
  base::http::HeaderList extra = ctx.cors;
  extra.emplace_back("Retry-After", kBusyRetryAfter);
  api_error_reply(req, 503, "runtime_busy", msg::runtime_busy, extra);
}

base::http::HeaderList cors_headers(const base::http::HeaderList& headers) {
  std::string origin = "*";
  if (auto o = find_header(headers, "Origin"); o && o->find_first_of("\r\n") == std::string::npos) origin = *o;
  return {{"Access-Control-Allow-Origin", origin},
          {"Vary", "Origin"},
          {"Access-Control-Expose-Headers", "content-type, content-disposition, x-corvantis-request-id"}};
}

// The native health body, the same for every request: made once.
const std::string& starting_health_body() {
  static const std::string body = base::json::compact(
      {{"build", "m1-m4"},
       {"engine", "corvantis"},
       {"engine_ready", false},
       {"message",
        "Quellbrook M1-M4 is running but its engine has not connected yet \xE2\x80\x94 the engine runs in "
        "the app's window; it is starting, or the page was reloaded"},
       {"server", "app"},
       {"status", "starting"}});
  return body;
}

// Health while no engine page is connected; a connected page answers it itself.
Handled health_route(RuntimeCall& call) {
  if (is_engine_connected(call.state)) return Handled::pass_on;
  typed_reply(call.req, 503, starting_health_body(), "application/json; charset=utf-8", call.extra);
  return Handled::answered;
}

Handled connect_page_route(RuntimeCall& call) {
  std::optional<std::filesystem::path> root;
  {
    std::lock_guard<std::mutex> g(call.state.web_root_lock);
    root = call.state.web_root;
  }
  base::Result<std::string> page = base::err(base::ErrCode::not_found, "no web root");
  if (root) page = call.state.env.files().read_file(*root / "runtime" / "connect.html", kMaxConnectPageBytes);
  if (!page) {
    api_error_reply(call.req, 404, "connect_page_missing", msg::connect_page_missing, call.extra);
    return Handled::answered;
  }
  base::http::HeaderList extra{{"Referrer-Policy", "no-referrer"}, {"X-Content-Type-Options", "nosniff"}};
  extra.insert(extra.end(), call.extra.begin(), call.extra.end());
  typed_reply(call.req, 200, std::move(*page), "text/html; charset=utf-8", extra);
  return Handled::answered;
}

// Preflight, before any key check.
Handled preflight_route(RuntimeCall& call) {
  base::http::HeaderList extra = call.extra;
  extra.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  const auto asked = find_header(call.req.headers(), "Access-Control-Request-Headers");
  extra.emplace_back("Access-Control-Allow-Headers",
                     asked ? *asked
                           : std::string("authorization, content-type, corvantis-app, corvantis-mode, "
                                         "corvantis-scope, corvantis-tier-split, corvantis-trace, "
                                         "corvantis-deliberation"));
  extra.emplace_back("Access-Control-Max-Age", "600");
  typed_reply(call.req, 204, "", "text/plain", extra);
  return Handled::answered;
}

// Who may call a native route: anyone, or a caller with the key; some only from this computer
// (checked after the key; a caller from elsewhere gets 403 with the route's code and message).
struct ApiAccess {
  bool key = false;
  std::string_view local_only_code;
  const char* local_only_message = nullptr;
};
constexpr ApiAccess kAnyone{};
constexpr ApiAccess kWithKey{.key = true, .local_only_code = {}};

using base::route::exact;
using base::route::prefix;
using ApiRoute = base::route::Route<RuntimeHandler, BodyArgs, ApiAccess>;

// The routes the app answers itself, before any job; every other request needs the key and goes
// to the engine page. Each runs on the request's own thread.
constexpr ApiRoute kNativeRoutes[] = {
    {.on = exact("GET", "/health"), .access = kAnyone, .handler = health_route},
    {.on = exact("GET", "/healthz"), .access = kAnyone, .handler = health_route},
    {.on = exact("GET", "/connect"), .access = kAnyone, .handler = connect_page_route},
    {.on = exact("GET", "/connect/"), .access = kAnyone, .handler = connect_page_route},
    {.on = prefix("OPTIONS", ""), .access = kAnyone, .handler = preflight_route},
    {.on = exact("POST", "/v1/corvantis/token/rotate"),
     .access = {true, "token_rotate_local_only", msg::token_rotate_local_only},
     .handler = rotate_key_route},
    {.on = exact("POST", "/v1/corvantis/hotspot"),
     .access = {true, "hotspot_local_only", msg::hotspot_local_only},
     .args = body_prefix<kSmallBodyLimit>,
     .handler = hotspot_switch_route},
    {.on = exact("GET", "/v1/corvantis/hotspot"), .access = kWithKey, .handler = hotspot_status_route},
    {.on = exact("GET", "/v1/corvantis/connect"), .access = kWithKey, .handler = connect_info_route},
};
constexpr base::route::Table kNativeTable{kNativeRoutes};

// A free request thread serves the same client's next requests (base::http::FollowUps), then for
// this long takes a request that waits, instead of the accept loop's hand-off to another thread.
constexpr auto kTakeWait = std::chrono::milliseconds(20);
// Request threads at work at once, at most: every job in flight may hold one for long (the
// page's answer, a slow client), and as many again serve everything else, which never waits on
// a client (a body is read only for a job).
constexpr std::size_t kMostWorkers = 2 * kMaxInFlight;
constexpr auto kAcceptStep = std::chrono::milliseconds(500);

void give_worker_place(RuntimeState& state) {
  state.workers.fetch_sub(1);
  if (state.worker_waiters.load() == 0) return;
  std::lock_guard<std::mutex> g(state.workers_lock);
  state.worker_freed.notify_all();
}

// A place among the request threads at work, taken before a request is; false when `stop` was
// set while all were taken.
bool take_worker_place(RuntimeState& state, const std::atomic<bool>& stop) {
  for (;;) {
    if (state.workers.fetch_add(1) < kMostWorkers) return true;
    give_worker_place(state);
    std::unique_lock<std::mutex> g(state.workers_lock);
    state.worker_waiters.fetch_add(1);
    while (state.workers.load() >= kMostWorkers && !stop.load()) {
      state.clock->wait_for(state.worker_freed, g, kAcceptStep);
    }
    state.worker_waiters.fetch_sub(1);
    if (stop.load()) return false;
  }
}

// Gives the place back when its request's thread is done with it (or never ran).
struct WorkerPlace {
  explicit WorkerPlace(std::shared_ptr<RuntimeState> state) : state(std::move(state)) {}
  ~WorkerPlace() { give_worker_place(*state); }
  WorkerPlace(const WorkerPlace&) = delete;
  WorkerPlace& operator=(const WorkerPlace&) = delete;
  std::shared_ptr<RuntimeState> state;
};

void runtime_request_worker(std::shared_ptr<RuntimeState> state, std::unique_ptr<Request> req,
                            const std::shared_ptr<base::http::Server>& server,
                            const std::shared_ptr<std::atomic<bool>>& stop) {
  const base::http::FollowUps follow;
  int taken = 0;
  while (req) {
    taken += base::http::serve_follow_ups(
        std::move(req),
        [&](std::unique_ptr<Request>& r) {
          handle_api_request(*state, *r);
          return !stop->load();
        },
        {follow.wait, follow.turns - taken});
    if (taken >= follow.turns || stop->load()) return;
    auto waiting = server->recv_timeout(kTakeWait);
    if (!waiting.ok() || !*waiting) return;
    req = std::move(*waiting);
  }
}

void runtime_accept_loop(std::shared_ptr<RuntimeState> state, std::shared_ptr<base::http::Server> server,
                         std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    if (!take_worker_place(*state, *stop)) break;
    auto place = std::make_shared<WorkerPlace>(state);
    auto next = server->recv_timeout(kAcceptStep);
    if (!next.ok()) break;  // the server was closed
    if (!*next) continue;
    // The request's own thread.
    auto shared = std::make_shared<std::unique_ptr<Request>>(std::move(*next));
    const bool started = state->request_threads->submit([state, shared, server, stop, place]() mutable {
      runtime_request_worker(std::move(state), std::move(*shared), server, stop);
    });
    if (!started && *shared) {
      // No thread for it: say so rather than leave the caller hanging.
      api_error_reply(**shared, 503, "runtime_busy", msg::runtime_busy, cors_headers((*shared)->headers()));
    }
  }
  // Requests already handed to their threads go on; the address is free at once.
  server->close();
}

}  // namespace

std::shared_ptr<base::ThreadPool> make_request_threads() {
  base::ThreadPool::Options o;
  o.stack_bytes = kRequestStack;
  o.name = "qb-request";
  o.on_error = [](std::string_view what) { logf("runtime: a request thread failed: {}", what); };
  return std::make_shared<base::ThreadPool>(std::move(o));
}

bool is_loopback_peer(const std::optional<base::http::PeerAddress>& peer) { return peer && peer->loopback(); }

void spawn_accept_loop(std::shared_ptr<RuntimeState> state, std::shared_ptr<base::http::Server> server,
                       std::shared_ptr<std::atomic<bool>> stop) {
  auto pool = state->request_threads;
  if (!pool->submit([state = std::move(state), server, stop]() mutable {
        runtime_accept_loop(std::move(state), std::move(server), std::move(stop));
      })) {
    server->close();
  }
}

void handle_api_request(RuntimeState& state, Request& req) {
  // What every later step uses.
  ApiRequestContext ctx;
  ctx.loopback = is_loopback_peer(req.peer());
  base::http::Target target = base::http::split_target(req.target());
  ctx.path = std::move(target.path);
  ctx.query = std::move(target.query);
  ctx.method = base::ascii_upper(req.method());
  ctx.cors = cors_headers(req.headers());
  ctx.caller = req.peer() ? req.peer()->ip : std::string("?");

  // The native routes; everything else needs the key and goes to the engine page. HEAD is
  // answered as GET would be (the server leaves the body out).
  const ApiRoute* route = kNativeTable.find(ctx.method == "HEAD" ? std::string_view("GET") : ctx.method, ctx.path);
  if (!route || route->access.key) {
    const std::string caller_ip = req.peer() ? req.peer()->ip : std::string();
    if (!authenticate(state, req, ctx.path, ctx.query, caller_ip, ctx.loopback, ctx.cors)) return;
  }
  if (route) {
    if (!route->access.local_only_code.empty() && !ctx.loopback) {
      api_error_reply(req, 403, route->access.local_only_code, route->access.local_only_message, ctx.cors);
      return;
    }
    RuntimeCall call{state, req, ctx.cors, ctx.method, ctx.path, ctx.query};
    if (route->args) call.body = route->args(req);
    if (route->handler(call) == Handled::answered) return;
  }

  if (!is_engine_connected(state)) {
    api_error_reply(req, 503, "engine_not_running", msg::engine_not_running_before, ctx.cors);
    return;
  }
  // The body is read before the job takes a place in flight: a body that stops arriving holds
  // its own thread and connection, never one of the 64 places. Its bytes take room before they
  // are read, so the bodies held at once stay within the budget however many clients send; a body
  // for which neither room nor memory comes is refused as busy.
  SharedBytes body;
  if (ctx.method != "GET" && ctx.method != "HEAD") {
    const base::http::BodyRoom room{state.body_budget, kBodyRoomWait, *state.clock};
    auto read = base::http::read_whole_body(req.body(), kJobBodyLimit, &room);
    switch (read.status) {
      case base::http::WholeBody::Status::unreadable:
        return api_error_reply(req, 400, "body_unreadable", msg::body_unreadable, ctx.cors);
      case base::http::WholeBody::Status::too_large:
        return api_error_reply(req, 413, "request_too_large", msg::request_too_large, ctx.cors);
      case base::http::WholeBody::Status::no_room:
      case base::http::WholeBody::Status::no_memory:
        return busy_reply(req, ctx);
      case base::http::WholeBody::Status::ok:
        body = SharedBytes(std::move(read.bytes), std::move(*read.lease));
        break;
    }
  }
  auto admission = base::Admission::take(state.in_flight, kMaxInFlight);
  if (!admission) {
    api_error_reply(req, 503, "runtime_busy", msg::runtime_busy, ctx.cors);
    return;
  }
  ctx.admission = &*admission;
  relay_job(state, req, ctx, std::move(body));
}

}  // namespace app
