#include "app/src/runtime/api_request.h"

#include <fstream>
#include <sstream>

#include "app/src/common/log.h"
#include "app/src/runtime/auth.h"
#include "app/src/runtime/connection_info.h"
#include "app/src/runtime/job_relay.h"
#include "app/src/runtime/listeners.h"
#include "base/fs/atomic_file.h"
#include "base/text/strings.h"

namespace app {
namespace {

constexpr std::size_t kRequestStack = 2 * base::kMiB;
constexpr std::uint64_t kMaxInFlight = 64;
constexpr std::size_t kHotspotBodyLimit = 4096;

HeaderPairs cors_headers(const base::http::HeaderList& headers) {
  std::string origin = "*";
  if (auto o = find_header(headers, "Origin"); o && o->find_first_of("\r\n") == std::string::npos) origin = *o;
  return {{"Access-Control-Allow-Origin", origin},
          {"Vary", "Origin"},
          {"Access-Control-Expose-Headers", "content-type, content-disposition, x-corvantis-request-id"}};
}

// At most this many requests in a row on one thread without going back to its pool.
constexpr int kTakenInTurn = 64;

void runtime_request_worker(std::shared_ptr<RuntimeState> state, std::unique_ptr<Request> req,
                            const std::shared_ptr<base::http::Server>& server,
                            const std::shared_ptr<std::atomic<bool>>& stop) {
  handle_api_request(*state, *req);
  req.reset();
  // Free again: a request that already waits is taken here at once instead of through the
  // accept loop's hand-off to yet another thread (two wake-ups fewer for it under load).
  for (int taken = 0; taken < kTakenInTurn && !stop->load(); ++taken) {
    auto next = server->recv_timeout(std::chrono::milliseconds(0));
    if (!next.ok() || !*next) return;
    handle_api_request(*state, **next);
  }
}

void runtime_accept_loop(std::shared_ptr<RuntimeState> state, std::shared_ptr<base::http::Server> server,
                         std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    auto next = server->recv_timeout(std::chrono::milliseconds(500));
    if (!next.ok()) break;  // the server was closed
    if (!*next) continue;
    // The request's own thread.
    auto req = std::move(*next);
    const HeaderPairs cors = cors_headers(req->headers());
    auto shared = std::make_shared<std::unique_ptr<Request>>(std::move(req));
    const bool started = state->request_threads->submit([state, shared, server, stop]() mutable {
      runtime_request_worker(std::move(state), std::move(*shared), server, stop);
    });
    if (!started && *shared) {
      // No thread for it: say so rather than leave the caller hanging.
      api_error_reply(**shared, 503, "runtime_busy", msg::runtime_busy, cors);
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
  // 1. What every later step uses.
  ApiRequestContext ctx;
  ctx.loopback = is_loopback_peer(req.peer());
  const std::string& target = req.target();
  ctx.path = target.substr(0, target.find_first_of("?#"));
  if (const auto q = target.find('?'); q != std::string::npos) {
    const auto hash = target.find('#', q + 1);
    ctx.query = target.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  }
  ctx.method = base::ascii_upper(req.method());
  ctx.cors = cors_headers(req.headers());
  ctx.caller = req.peer() ? req.peer()->ip : std::string("?");

  // 2. Health while no engine page is connected.
  if (ctx.method == "GET" && (ctx.path == "/health" || ctx.path == "/healthz")) {
    if (!is_engine_connected(state)) {
      json_reply(req, 503,
                 {{"build", "m1-m4"},
                  {"engine", "corvantis"},
                  {"engine_ready", false},
                  {"message",
                   "Quellbrook M1-M4 is running but its engine has not connected yet \xE2\x80\x94 the engine runs in "
                   "the app's window; it is starting, or the page was reloaded"},
                  {"server", "app"},
                  {"status", "starting"}},
                 ctx.cors);
      return;
    }
  } else if (ctx.method == "GET" && (ctx.path == "/connect" || ctx.path == "/connect/")) {
    // 3. The connect page, without a key.
    std::optional<std::filesystem::path> root;
    {
      std::lock_guard<std::mutex> g(state.web_root_lock);
      root = state.web_root;
    }
    base::Result<std::string> page = base::err("no web root");
    if (root) page = base::read_file(*root / "runtime" / "connect.html");
    if (!page) {
      api_error_reply(req, 404, "connect_page_missing", msg::connect_page_missing, ctx.cors);
      return;
    }
    HeaderPairs extra{{"Referrer-Policy", "no-referrer"}, {"X-Content-Type-Options", "nosniff"}};
    extra.insert(extra.end(), ctx.cors.begin(), ctx.cors.end());
    typed_reply(req, 200, std::move(*page), "text/html; charset=utf-8", extra);
    return;
  } else if (ctx.method == "OPTIONS") {
    // 4. Preflight, before any key check.
    HeaderPairs extra = ctx.cors;
    extra.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    const auto asked = find_header(req.headers(), "Access-Control-Request-Headers");
    extra.emplace_back("Access-Control-Allow-Headers",
                       asked ? *asked
                             : std::string("authorization, content-type, corvantis-app, corvantis-mode, "
                                           "corvantis-scope, corvantis-tier-split, corvantis-trace, "
                                           "corvantis-deliberation"));
    extra.emplace_back("Access-Control-Max-Age", "600");
    typed_reply(req, 204, "", "text/plain", extra);
    return;
  }

  const bool health_job = ctx.method == "GET" && (ctx.path == "/health" || ctx.path == "/healthz");
  if (!health_job) {
    // 5. Failure limit and key.
    const std::string caller_ip = req.peer() ? req.peer()->ip : std::string();
    if (!authenticate(state, req, ctx.path, ctx.query, caller_ip, ctx.loopback, ctx.cors)) return;

    // 6. Native routes that need the key.
    if (ctx.method == "POST" && ctx.path == "/v1/corvantis/token/rotate") {
      if (!ctx.loopback) {
        api_error_reply(req, 403, "token_rotate_local_only", msg::token_rotate_local_only, ctx.cors);
        return;
      }
      auto key = rotate_api_key(state);
      if (!key) {
        api_error_reply(req, 500, "token_rotate_failed", key.error(), ctx.cors);
        return;
      }
      json_reply(req, 200, {{"object", "token_rotation"}, {"rotated_at", utc_timestamp()}, {"token", *key}}, ctx.cors);
      return;
    }
    if (ctx.method == "POST" && ctx.path == "/v1/corvantis/hotspot") {
      if (!ctx.loopback) {
        api_error_reply(req, 403, "hotspot_local_only", msg::hotspot_local_only, ctx.cors);
        return;
      }
      // The first 4,096 bytes only; a failed read keeps what was read.
      std::string body;
      char buf[4096];
      while (body.size() < kHotspotBodyLimit) {
        const auto n = req.body().read(buf, kHotspotBodyLimit - body.size());
        if (!n || *n == 0) break;
        body.append(buf, *n);
      }
      const auto parsed = nlohmann::json::parse(body, nullptr, false);
      std::optional<bool> enabled;
      if (!parsed.is_discarded() && parsed.is_object()) {
        if (auto it = parsed.find("enabled"); it != parsed.end() && it->is_boolean()) enabled = it->get<bool>();
      }
      if (!enabled) {
        api_error_reply(req, 400, "invalid_request", msg::invalid_request, ctx.cors);
        return;
      }
      auto status = set_hotspot(state, *enabled);
      if (!status) {
        api_error_reply(req, 500, "hotspot_failed", status.error(), ctx.cors);
        return;
      }
      json_reply(req, 200, *status, ctx.cors);
      return;
    }
    if (ctx.method == "GET" && ctx.path == "/v1/corvantis/hotspot") {
      json_reply(req, 200, runtime_status(state), ctx.cors);
      return;
    }
    if (ctx.method == "GET" && ctx.path == "/v1/corvantis/connect") {
      json_reply(req, 200, connection_info(state), ctx.cors);
      return;
    }
  }

  // 7. Everything else is the engine page's.
  if (!is_engine_connected(state)) {
    api_error_reply(req, 503, "engine_not_running", msg::engine_not_running_before, ctx.cors);
    return;
  }

  // 8. Admission.
  if (state.in_flight.fetch_add(1) >= kMaxInFlight) {
    state.in_flight.fetch_sub(1);
    api_error_reply(req, 503, "runtime_busy", msg::runtime_busy, ctx.cors);
    return;
  }
  Admission admission(state.in_flight);
  ctx.admission = &admission;
  relay_job(state, req, ctx);
}

}  // namespace app
