#pragma once
// A Runtime API and a page API on loopback ports of their own, served by the real handlers, over
// one RuntimeState with a fake clock. Tests play the client over HTTP and the engine page either
// over HTTP (the bridge routes) or directly on the queue.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/src/runtime/api_request.h"
#include "app/src/runtime/job_queue.h"
#include "app/src/runtime/listeners.h"
#include "app/src/runtime/page_runtime_routes.h"
#include "app/src/runtime/runtime_state.h"
#include "base/http/server.h"
#include "platform/env/fake_env.h"
#include "base/sync/thread.h"
#include "tests/support/http_client.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app::testing_bridge {

using testsupport::RawResponse;

class Harness {
 public:
  Harness() {
    state->api_key = "k0123456789abcdef0123456789abcdef0123456789abcd";
    state->state_dir = dir.path();
    // Clients here leave within a millisecond of their request: an end of their stream is a
    // half-close only when it comes with the request.
    base::http::ServerOptions options;
    options.half_close_grace = std::chrono::microseconds(0);
    api = *base::http::Server::bind("127.0.0.1", 0, options);
    page = *base::http::Server::bind("127.0.0.1", 0, options);
    state->port = api->port();
    state->loopback.listening = true;
    spawn_accept_loop(state, api, stop);
    page_loop = std::thread([this] { serve_page(); });
  }
  ~Harness() {
    stop->store(true);
    page_stop = true;
    page_loop.join();
    // Polls that still wait (fake deadlines) end once their time has passed.
    clock->advance(std::chrono::hours(1));
    api->close();  // the accept loop ends at once
    state->request_threads->shutdown(std::chrono::seconds(30));
  }

  // The Runtime API, as a client with the key.
  RawResponse call(std::string_view method, std::string_view target, std::optional<std::string_view> body = {},
                   std::vector<std::pair<std::string, std::string>> headers = {}, bool with_key = true) {
    if (with_key) headers.emplace_back("Authorization", "Bearer " + state->api_key);
    const auto host = "127.0.0.1:" + std::to_string(api->port());
    auto r = testsupport::http_exchange("127.0.0.1", api->port(),
                                        testsupport::build_request(method, target, host, headers, body),
                                        method == "HEAD");
    return r.value_or(RawResponse{});
  }
  // The page API.
  RawResponse page_call(std::string_view method, std::string_view target, std::optional<std::string_view> body = {}) {
    const auto host = "127.0.0.1:" + std::to_string(page->port());
    auto r = testsupport::http_exchange("127.0.0.1", page->port(),
                                        testsupport::build_request(method, target, host, {}, body));
    return r.value_or(RawResponse{});
  }
  // Makes the engine page count as connected without taking any job.
  void page_seen() {
    std::lock_guard<std::mutex> g(state->bridge_lock);
    state->bridge.last_poll_at = clock->now();
    if (!state->bridge.page_id) state->bridge.page_id = "page";
  }
  // Moves the clock on with the page polling at the new time, in one step: the relay, which looks
  // at the time on every wake-up, never sees the moment in between (a page that went quiet).
  void advance_seen(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> g(state->bridge_lock);
    clock->advance(d);
    state->bridge.last_poll_at = clock->now();
    if (!state->bridge.page_id) state->bridge.page_id = "page";
  }
  // Waits until `n` jobs are pending; the whole pending list (empty when they never came).
  std::vector<RuntimeJob> wait_pending(std::size_t n) {
    std::vector<RuntimeJob> seen;
    testsupport::eventually([&] {
      std::lock_guard<std::mutex> g(state->bridge_lock);
      if (state->bridge.pending.size() < n) return false;
      seen.assign(state->bridge.pending.begin(), state->bridge.pending.end());
      return true;
    });
    return seen;
  }
  // Waits until no admitted request is left: each has logged its line.
  void wait_requests_done() {
    EXPECT_TRUE(testsupport::eventually([&] { return state->in_flight.load() == 0; })) << state->in_flight.load();
  }
  // Takes the next job as page "page" (waits for one to be submitted).
  RuntimeJob take_job() {
    wait_pending(1);
    auto jobs = poll_jobs(*state, "page", clock->now());
    return jobs.empty() ? RuntimeJob{} : jobs.front();
  }

  platform::FakeEnv env;
  std::shared_ptr<base::FakeClock> clock = env.fake_clock;
  std::shared_ptr<RuntimeState> state = std::make_shared<RuntimeState>(env);
  testsupport::TempDir dir{"qbbridge"};
  std::shared_ptr<base::http::Server> api, page;

 private:
  void serve_page() {
    while (!page_stop) {
      auto next = page->recv_timeout(std::chrono::milliseconds(50));
      if (!next.ok()) return;
      if (!*next) continue;
      std::shared_ptr<base::http::Request> req(std::move(*next));
      auto st = state;
      // A page route runs on a request thread, as in the app (a poll may wait for its deadline).
      st->request_threads->submit([st, req] {
        const std::string& target = req->target();
        const std::string path = target.substr(0, target.find_first_of("?#"));
        std::optional<std::string> query;
        if (auto q = target.find('?'); q != std::string::npos) {
          const auto hash = target.find('#', q + 1);
          query = target.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
        }
        handle_page_runtime_route(*st, *req, req->method(), path.substr(std::string("/__qb/").size()), query);
      });
    }
  }

  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> page_stop{false};
  std::thread page_loop;
};

inline nlohmann::json json_of(const RawResponse& r) {
  auto v = nlohmann::json::parse(r.body, nullptr, false);
  return v;
}

}  // namespace app::testing_bridge
