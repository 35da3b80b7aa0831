#pragma once
// Loopback HTTP helpers the benchmarks share, on the tests' raw client: a keep-alive connection to
// the page API, a fast stand-in engine page that takes jobs from the page bridge and answers them
// (GET /small: 13 bytes; GET /large: many parts), whole answers read for their payload size, and a
// load of many clients asking again and again.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"

namespace bench {

using testsupport::free_port;
using testsupport::StreamingClient;

// How long a benchmark waits for one answer (a long poll, or 256 MiB streamed) before calling it
// failed.
inline constexpr std::chrono::minutes kAnswerLimit{10};

// A keep-alive HTTP/1.1 connection to the page API; reconnects once when the server closed it.
class PageConn {
 public:
  PageConn(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}
  // Status and body; 0 when the exchange failed.
  std::pair<int, std::string> request(std::string_view method, std::string_view target, std::string_view body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!conn_) conn_ = std::make_unique<StreamingClient>(port_, "");
      if (!conn_->connected()) {
        conn_.reset();
        return {0, {}};
      }
      const std::string head = fmt::format(
          "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-QB-Mac-Token: {}\r\nContent-Length: {}\r\n\r\n", method, target,
          port_, token_, body.size());
      std::optional<testsupport::RawResponse> r;
      if (conn_->send(head) && conn_->send(body)) r = conn_->read_response(false, kAnswerLimit);
      if (!r || r->header("Connection") == "close") conn_.reset();
      if (r) return {r->status, std::move(r->body)};
    }
    return {0, {}};
  }

 private:
  std::uint16_t port_;
  std::string token_;
  std::unique_ptr<StreamingClient> conn_;
};

// The engine page: one poller that takes and acknowledges jobs, and answer workers with a
// connection each. GET /small answers 13 bytes; GET /large answers `large_parts` parts of 1 MiB.
class BenchPage {
 public:
  BenchPage(std::uint16_t port, std::string token, std::size_t workers, std::size_t large_parts,
            std::size_t part_bytes = 1 << 20)
      : port_(port), token_(std::move(token)), large_parts_(large_parts), chunk_(part_bytes, 'x') {
    poller_ = std::thread([this] { poll_loop(); });
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work_loop(); });
  }
  ~BenchPage() {
    stop_ = true;
    cv_.notify_all();
    poller_.join();
    for (auto& w : workers_) w.join();
  }

 private:
  void poll_loop() {
    PageConn conn(port_, token_);
    while (!stop_) {
      auto [status, body] = conn.request("GET", "/__qb/bridge/next?page=bench", "");
      if (status != 200) continue;
      auto jobs = nlohmann::json::parse(body)["jobs"];
      if (jobs.empty()) continue;
      nlohmann::json ids = nlohmann::json::array();
      for (const auto& j : jobs) ids.push_back(j["id"]);
      conn.request("POST", "/__qb/bridge/ack", nlohmann::json{{"page", "bench"}, {"ids", ids}}.dump());
      std::lock_guard<std::mutex> g(lock_);
      for (const auto& j : jobs) queue_.push_back({j["id"].get<std::uint64_t>(), j["path"].get<std::string>()});
      cv_.notify_all();
    }
  }
  void work_loop() {
    PageConn conn(port_, token_);
    for (;;) {
      std::pair<std::uint64_t, std::string> job;
      {
        std::unique_lock<std::mutex> g(lock_);
        cv_.wait_for(g, std::chrono::milliseconds(100), [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        if (queue_.empty()) continue;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      const std::string base = "/__qb/bridge/" + std::to_string(job.first);
      conn.request("POST", base + "/head", R"({"status":200,"headers":[["content-type","text/plain"]]})");
      if (job.second == "/large") {
        for (std::size_t i = 0; i < large_parts_; ++i)
          if (conn.request("POST", base + "/data", chunk_).first != 200) break;
      } else {
        conn.request("POST", base + "/data", "small answer\n");
      }
      conn.request("POST", base + "/end", "");
    }
  }

  std::uint16_t port_;
  std::string token_;
  std::size_t large_parts_;
  std::string chunk_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<std::pair<std::uint64_t, std::string>> queue_;
  std::thread poller_;
  std::vector<std::thread> workers_;
};

// Reads one whole answer off `client`; the payload's size after de-chunking, or nothing when the
// status is not 200 or the answer is cut. `status` gets the status of any answer.
inline std::optional<std::uint64_t> payload_of(StreamingClient& client, int* status = nullptr) {
  std::uint64_t payload = 0;
  const auto r = client.read_response(false, kAnswerLimit, [&](std::string_view piece) { payload += piece.size(); });
  if (r && status) *status = r->status;
  if (!r || r->status != 200) return std::nullopt;
  return payload;
}

// The Runtime API's GET `path` with the key, on a connection of its own.
inline std::string api_request(const std::string& key, const std::string& path) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n",
                     path, key);
}

inline std::optional<std::uint64_t> api_get(std::uint16_t port, const std::string& key, const std::string& path,
                                            int* status = nullptr) {
  StreamingClient client(port, api_request(key, path));
  return payload_of(client, status);
}

struct Rate {
  double per_second = 0;
  std::uint64_t ok = 0, errors = 0;
};

// `clients` threads, each asking for `request` again and again for `seconds`: on one kept
// connection (keep_alive) or a new connection each time. An answer counts when its status is
// `status`.
inline Rate rate(std::uint16_t port, const std::string& request, bool keep_alive, int status, double seconds,
                 int clients = 64) {
  std::atomic<std::uint64_t> ok{0}, errors{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::unique_ptr<StreamingClient> conn;
      while (std::chrono::steady_clock::now() < until) {
        if (!conn) conn = std::make_unique<StreamingClient>(port, "");
        if (!conn->connected() || !conn->send(request)) {
          ++errors;
          conn.reset();
          continue;
        }
        int st = 0;
        (void)payload_of(*conn, &st);
        (st == status ? ok : errors)++;
        if (!keep_alive || st != status) conn.reset();
      }
    });
  }
  for (auto& t : threads) t.join();
  return {ok / seconds, ok, errors};
}

}  // namespace bench
