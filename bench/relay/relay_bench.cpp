// bench/relay: the page bridge's relay against a plain loopback HTTP transfer.
//
// In one process: the Runtime API and the page API on loopback ports of their own, served by the
// app's real handlers, a page written here in C++ that long-polls the bridge and answers over HTTP
// keep-alive connections, and clients on raw sockets. It measures
//   1. one large answer (256 MiB in 1 MiB data parts) page → bridge → client, against the same
//      bytes in one plain loopback HTTP transfer (the ratio is the figure);
//   2. small-job round trips with 1 and with 64 concurrent clients;
//   3. the peak resident memory of the process.
// Usage: bench_relay [MiB]   (default 256)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/src/runtime/api_request.h"
#include "app/src/runtime/listeners.h"
#include "app/src/runtime/page_runtime_routes.h"
#include "app/src/runtime/runtime_state.h"
#include "base/http/server.h"
#include "base/sync/thread.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPart = 1024 * 1024;

std::atomic<std::size_t> g_busy_answers{0};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long peak_rss_mib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

long current_rss_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * ::sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A keep-alive HTTP/1.1 connection to the page API, for answers with a Content-Length.
class PageConn {
 public:
  PageConn(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}
  ~PageConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Status and body; 0 when the exchange failed.
  std::pair<int, std::string> request(std::string_view method, std::string_view target, std::string_view body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) fd_ = connect_loopback(port_);
      if (fd_ < 0) return {0, {}};
      std::string head = fmt::format(
          "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-QB-Mac-Token: {}\r\nContent-Length: {}\r\n\r\n", method, target,
          port_, token_, body.size());
      if (!send_all(fd_, head) || !send_all(fd_, body)) {
        reset();
        continue;
      }
      auto r = read_response();
      if (r.first != 0) return r;
      reset();
    }
    return {0, {}};
  }

 private:
  void reset() {
    ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }
  std::pair<int, std::string> read_response() {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return {0, {}};
    const std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    const int status = std::atoi(head.c_str() + 9);
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    while (buf_.size() < length)
      if (!fill()) return {0, {}};
    std::string body = buf_.substr(0, length);
    buf_.erase(0, length);
    if (head.find("Connection: close") != std::string::npos) reset();
    return {status, body};
  }
  bool fill() {
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  std::uint16_t port_;
  std::string token_;
  int fd_ = -1;
  std::string buf_;
};

// The engine page: one poller that takes and acknowledges jobs, and answer workers with a
// connection each. GET /small answers 13 bytes; GET /large answers `large_parts` parts of 1 MiB.
class BenchPage {
 public:
  BenchPage(std::uint16_t port, std::size_t workers, std::size_t large_parts)
      : port_(port), large_parts_(large_parts), chunk_(kPart, 'x') {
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
    PageConn conn(port_, "t");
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
    PageConn conn(port_, "t");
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
  std::size_t large_parts_;
  std::string chunk_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<std::pair<std::uint64_t, std::string>> queue_;
  std::thread poller_;
  std::vector<std::thread> workers_;
};

// Reads a whole answer (until the server closes); the payload byte count after de-chunking, or
// nothing when the status is not 200 or the framing is broken.
std::optional<std::uint64_t> read_answer(int fd) {
  std::string buf;
  std::vector<char> tmp(1 << 20);
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, tmp.data(), tmp.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.append(tmp.data(), static_cast<std::size_t>(n));
  }
  if (buf.compare(0, 12, "HTTP/1.1 200") != 0) {
    if (buf.find("runtime_busy") != std::string::npos || buf.find("Content-Length: 108") != std::string::npos)
      g_busy_answers++;
    return std::nullopt;
  }
  const bool chunked = buf.substr(0, end).find("Transfer-Encoding: chunked") != std::string::npos;
  buf.erase(0, end + 4);
  std::uint64_t payload = 0;
  std::uint64_t left_in_chunk = 0;  // payload bytes (+2 for CR LF) still to skip
  bool done = false;
  for (;;) {
    // Consume what the buffer holds.
    while (!buf.empty() && !done) {
      if (!chunked) {
        payload += buf.size();
        buf.clear();
        break;
      }
      if (left_in_chunk > 0) {
        const auto take = std::min<std::uint64_t>(left_in_chunk, buf.size());
        buf.erase(0, take);
        left_in_chunk -= take;
        continue;
      }
      const auto crlf = buf.find("\r\n");
      if (crlf == std::string::npos) break;
      const auto size = std::stoull(buf.substr(0, crlf), nullptr, 16);
      buf.erase(0, crlf + 2);
      if (size == 0) {
        done = true;
        break;
      }
      payload += size;
      left_in_chunk = size + 2;
    }
    if (done) return payload;
    const ssize_t n = ::recv(fd, tmp.data(), tmp.size(), 0);
    if (n < 0) return std::nullopt;
    if (n == 0) return chunked ? std::nullopt : std::optional<std::uint64_t>(payload);
    buf.append(tmp.data(), static_cast<std::size_t>(n));
  }
}

std::optional<std::uint64_t> api_get(std::uint16_t port, const std::string& key, const std::string& path) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  const std::string req =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n", path, key);
  std::optional<std::uint64_t> r;
  if (send_all(fd, req)) r = read_answer(fd);
  ::close(fd);
  return r;
}

struct RoundTrips {
  std::size_t ok = 0, errors = 0;
  double seconds = 0;
  std::vector<double> latencies_ms;
};

RoundTrips small_jobs(std::uint16_t port, const std::string& key, int clients, int per_client) {
  RoundTrips out;
  std::mutex lock;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      std::size_t ok = 0, errors = 0;
      for (int i = 0; i < per_client; ++i) {
        const auto t = Clock::now();
        auto r = api_get(port, key, "/small");
        mine.push_back(seconds_since(t) * 1000);
        (r && *r == 13) ? ++ok : ++errors;
      }
      std::lock_guard<std::mutex> g(lock);
      out.ok += ok;
      out.errors += errors;
      out.latencies_ms.insert(out.latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  out.seconds = seconds_since(start);
  std::sort(out.latencies_ms.begin(), out.latencies_ms.end());
  return out;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  const std::uint64_t total = static_cast<std::uint64_t>(mib) * kPart;

  // The runtime with its two servers, as the app wires them.
  auto state = std::make_shared<app::RuntimeState>();
  state->api_key = "bench0123456789abcdef0123456789abcdef0123456789";
  state->list_interfaces = [] { return std::vector<app::LanAddress>{}; };
  auto api = *base::http::Server::bind("127.0.0.1", 0);
  auto page = *base::http::Server::bind("127.0.0.1", 0);
  state->port = api->port();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  app::spawn_accept_loop(state, api, stop);
  std::thread page_loop([&] {
    while (!stop->load()) {
      auto next = page->recv_timeout(std::chrono::milliseconds(100));
      if (!next.ok()) return;
      if (!*next) continue;
      std::shared_ptr<base::http::Request> req(std::move(*next));
      auto st = state;
      base::spawn_detached(512 * 1024, [st, req] {
        const std::string& t = req->target();
        const auto q = t.find('?');
        std::optional<std::string> query;
        if (q != std::string::npos) query = t.substr(q + 1);
        app::handle_page_runtime_route(*st, *req, req->method(), t.substr(6, q == std::string::npos ? q : q - 6),
                                       query);
      });
    }
  });

  const long rss_start = current_rss_mib();
  std::printf("bench/relay: %zu MiB answer in 1 MiB parts; process RSS at start %ld MiB\n", mib, rss_start);

  double relay_s = 0, plain_s = 0;
  long relay_peak = 0;
  {
    BenchPage engine(page->port(), 64, mib);
    // Wait for the page's first poll.
    while (!app::is_engine_connected(*state)) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // 1a. One large answer through the bridge; memory sampled while it streams.
    std::atomic<bool> sampling{true};
    std::atomic<long> rss_max{0};
    std::thread sampler([&] {
      while (sampling) {
        rss_max = std::max<long>(rss_max, current_rss_mib());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const auto t = Clock::now();
    auto got = api_get(api->port(), state->api_key, "/large");
    relay_s = seconds_since(t);
    sampling = false;
    sampler.join();
    relay_peak = rss_max;
    if (!got || *got != total) {
      std::printf("relay: FAILED (%llu of %llu bytes)\n", got ? static_cast<unsigned long long>(*got) : 0ull,
                  static_cast<unsigned long long>(total));
      return 1;
    }
    std::printf("relay: %zu MiB page -> bridge -> client in %.3f s = %.0f MiB/s (RSS while streaming: max %ld MiB)\n",
                mib, relay_s, mib / relay_s, relay_peak);

    // 1c. A client that does not read: the page is held back once 64 parts wait, so the memory
    // held for the job stays near 64 parts whatever the answer's size.
    {
      const long before = current_rss_mib();
      const int fd = connect_loopback(api->port());
      send_all(fd, fmt::format("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                               "Connection: close\r\n\r\n",
                               state->api_key));
      long held = 0;
      for (int i = 0; i < 15; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        held = std::max(held, current_rss_mib() - before);
      }
      auto got = read_answer(fd);
      ::close(fd);
      std::printf("slow client: while it read nothing for 1.5 s, RSS grew by %ld MiB and stayed there "
                  "(bound: 64 parts of 1 MiB in the channel); then it read all %s\n",
                  held, got && *got == total ? "bytes intact" : "FAILED");
    }

    // 2. Small jobs.
    for (const auto& [clients, per] : std::vector<std::pair<int, int>>{{1, 2000}, {64, 100}}) {
      g_busy_answers = 0;
      auto r = small_jobs(api->port(), state->api_key, clients, per);
      std::printf("small jobs, %2d client(s): %zu round trips in %.2f s = %.0f/s; latency p50 %.2f ms, p99 %.2f ms, "
                  "max %.2f ms; errors %zu (of them 503 runtime_busy: %zu)\n",
                  clients, r.ok + r.errors, r.seconds, (r.ok + r.errors) / r.seconds, percentile(r.latencies_ms, 0.5),
                  percentile(r.latencies_ms, 0.99), r.latencies_ms.empty() ? 0 : r.latencies_ms.back(), r.errors,
                  g_busy_answers.load());
    }
  }

  // 1b. The same bytes in one plain loopback HTTP transfer: the server streams them from a file,
  // prepared before the clock starts, the fastest way it has to send a body.
  {
    const std::string path = "/tmp/qb-bench-relay-plain.bin";
    {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      const std::string mib_block(1 << 20, 'x');
      for (std::size_t i = 0; i < total / mib_block.size(); ++i) std::fwrite(mib_block.data(), 1, mib_block.size(), f);
      std::fclose(f);
    }
    auto plain = *base::http::Server::bind("127.0.0.1", 0);
    std::thread server([&] {
      auto req = plain->recv();
      if (req.ok()) (*req)->respond(std::move(*base::http::Response::file(200, path)));
    });
    const auto t = Clock::now();
    auto got = api_get(plain->port(), "-", "/plain");
    plain_s = seconds_since(t);
    server.join();
    std::remove(path.c_str());
    if (!got || *got != total) {
      std::printf("plain: FAILED\n");
      return 1;
    }
    std::printf("plain: %zu MiB in one loopback HTTP transfer in %.3f s = %.0f MiB/s\n", mib, plain_s, mib / plain_s);
  }

  // For context: the same bytes over a bare blocking socket, no HTTP server.
  {
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(l, 1);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread sender([&] {
      const int c = ::accept(l, nullptr, nullptr);
      const std::string part(kPart, 'x');
      for (std::uint64_t sent = 0; sent < total; sent += kPart)
        if (!send_all(c, part)) break;
      ::close(c);
    });
    const int fd = connect_loopback(ntohs(a.sin_port));
    std::vector<char> tmp(kPart);
    std::uint64_t got = 0;
    const auto t = Clock::now();
    for (ssize_t n; (n = ::recv(fd, tmp.data(), tmp.size(), 0)) > 0;) got += static_cast<std::uint64_t>(n);
    const double raw_s = seconds_since(t);
    sender.join();
    ::close(fd);
    ::close(l);
    std::printf("context: the same bytes over a bare blocking loopback socket (no HTTP) in %.3f s = %.0f MiB/s\n",
                raw_s, (got / double(kPart)) / raw_s);
  }

  std::printf("ratio relay/plain throughput: %.2f (aim: at least 0.50)\n", plain_s / relay_s);
  std::printf("memory: RSS at start %ld MiB, max while streaming %ld MiB (the answer itself is %zu MiB); "
              "peak RSS of the run %ld MiB (includes the plain transfer's %zu MiB body)\n",
              rss_start, relay_peak, mib, peak_rss_mib(), mib);
  stop->store(true);
  page->shutdown();
  page_loop.join();
  std::fflush(stdout);
  ::_exit(0);  // request threads may still be finishing; nothing to tear down
}
